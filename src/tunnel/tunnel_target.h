#pragma once
// Where a tunnel URL leads: the parts the dial needs.

#include <string>

#include "base/error.h"

namespace zv::tunnel {

struct TunnelTarget {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;  // path and query
};

// Accepts "ws" and "wss" URLs only.
Result<TunnelTarget> parseTunnelURL(const std::string& url);

}  // namespace zv::tunnel
