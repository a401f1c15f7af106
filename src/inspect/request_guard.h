#pragma once
// The checks every request to the inspector passes before anything else.
// Any local account, and any web page the user has open, can reach a
// loopback port, so: the Host must name this server (defeats DNS
// rebinding); nothing but a page that says how to open the inspector is
// served without the owner's secret (as the page's cookie or a bearer
// token); a change sent with the cookie must come from the page's own
// origin (defeats cross-site requests).

#include <optional>
#include <string>
#include <vector>

namespace zv::inspect {

// The cookie the page's browser keeps the secret in.
inline constexpr std::string_view kSecretCookie = "zv_inspector";
// The query parameter that hands the secret to the browser once.
inline constexpr std::string_view kSecretParam = "secret";

struct GuardConfig {
  unsigned short port = 0;
  std::string secret;
  // Host names accepted besides localhost, 127.0.0.1 and [::1] (the address
  // given with --inspect-addr when it is not loopback).
  std::vector<std::string> extraHosts;
};

struct GuardInput {
  std::string method;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;  // "Bearer SECRET"
  std::optional<std::string> cookie;         // the Cookie header
};

enum class Credential { none, cookie, bearer };

bool hostAllowed(const GuardConfig& config, std::string_view host);
// Compared in constant time; an empty secret never matches.
bool sameSecret(std::string_view presented, std::string_view secret);
// Which credential of the request carries the secret, if any.
Credential presentedCredential(const GuardConfig& config, const GuardInput& input);
// Empty when a change (anything but GET and HEAD) may proceed, else why not.
std::optional<std::string> refuseChange(const GuardInput& input, Credential credential);

}  // namespace zv::inspect
