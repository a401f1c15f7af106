#pragma once
// The relay's side of the tunnel protocol, apart from the network: checking
// a daemon's "auth", the signed "ping", and every message a daemon sends.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/auth_service.h"
#include "relay/store.h"
#include "relay/tunnel_hub.h"

namespace zv::relay {

struct DaemonHello {
  std::string daemonID;
  std::string sessionKey;  // raw bytes, fresh for each connection
  std::string reply;       // the "auth_ok" frame
};

// Checks the first message of a tunnel connection. On refusal the error is
// the "error" frame to send before closing.
std::expected<DaemonHello, std::string> acceptDaemon(std::string_view raw, const std::string& daemonName,
                                                     const std::string& hostname, AuthService& auth, Store& store);

// The endpoint selection of a tunnel URL's query ("endpoints=a,b").
std::vector<std::string> endpointSelection(std::string_view query);

// A signed "ping" with a fresh ping ID.
Result<std::string> pingFrame(const std::string& sessionKey);

// Verifies and acts on one message from an authenticated daemon. An error
// means the daemon broke the protocol and the connection must close.
Result<void> onDaemonMessage(std::string_view raw, TunnelLink& link, TunnelHub& hub);

}  // namespace zv::relay
