#pragma once
// The checks every request to the inspector passes before anything else,
// since any web page the user has open can send requests to loopback:
// the Host must name this server (defeats DNS rebinding), and a request that
// changes something must carry the run's token and come from the page's own
// origin (defeats cross-site requests).

#include <optional>
#include <string>
#include <vector>

namespace zv::inspect {

struct GuardConfig {
  unsigned short port = 0;
  std::string token;
  // Host names accepted besides localhost, 127.0.0.1 and [::1] (the address
  // given with --inspect-addr when it is not loopback).
  std::vector<std::string> extraHosts;
};

struct GuardInput {
  std::string method;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token;  // X-Zendrova-Token
};

// Empty when the request may proceed, else why it gets 403.
std::optional<std::string> refuseRequest(const GuardConfig& config, const GuardInput& input);

}  // namespace zv::inspect
