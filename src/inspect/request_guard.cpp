#include "inspect/request_guard.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

namespace zv::inspect {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of one cookie in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

bool hostAllowed(const GuardConfig& config, std::string_view host) {
  const std::string suffix = ":" + std::to_string(config.port);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string name = asciiLower(host.substr(0, host.size() - suffix.size()));
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  return std::ranges::any_of(config.extraHosts, [&](const std::string& h) { return asciiLower(h) == name; });
}

bool sameSecret(std::string_view presented, std::string_view secret) {
  return !secret.empty() && presented.size() == secret.size() &&
         CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

Credential presentedCredential(const GuardConfig& config, const GuardInput& in) {
  if (in.authorization) {
    std::string_view value = trim(*in.authorization);
    if (value.size() > 7 && asciiLower(value.substr(0, 7)) == "bearer " && sameSecret(trim(value.substr(7)), config.secret))
      return Credential::bearer;
  }
  if (in.cookie) {
    if (auto value = cookieValue(*in.cookie, kSecretCookie); value && sameSecret(*value, config.secret))
      return Credential::cookie;
  }
  return Credential::none;
}

std::optional<std::string> refuseChange(const GuardInput& in, Credential credential) {
  // A browser sends the cookie with requests any site makes, so a change
  // carried by it must come from the page itself. A bearer token is never
  // added by a browser on its own; a script need not name an origin.
  const bool ownOrigin = in.origin && in.host && *in.origin == "http://" + *in.host;
  if (in.origin && !ownOrigin) return "cross-origin request refused";
  if (credential == Credential::cookie && !ownOrigin) return "cross-origin request refused";
  return std::nullopt;
}

}  // namespace zv::inspect
