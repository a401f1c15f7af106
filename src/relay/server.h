#pragma once
// The relay's network side: an HTTP/1.1 server (optionally TLS) carrying the
// REST API, the public entrance and the tunnel's WebSocket endpoint. The
// sample receiver uses the same server with a handler of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "relay/http_types.h"

namespace zv::relay {

struct RelayApp;

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8787;
  std::string tlsCertFile;  // both or neither
  std::string tlsKeyFile;
  std::size_t maxBodyBytes = 1024 * 1024;
  std::chrono::seconds deliveryTimeout{35};  // the daemon's own limit is 30 s
  std::chrono::seconds pingInterval{30};
  std::chrono::seconds idleTimeout{70};
  std::chrono::seconds authTimeout{10};
};

// Answers one plain request; runs off the network thread, may block.
using PlainHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves until SIGINT or SIGTERM. With an app, the tunnel and the entrance
// are served too; every other request goes to `plain`. `onListening` gets
// the bound port once the server accepts connections.
Result<void> serve(const ServerOptions& options, RelayApp* app, PlainHandler plain,
                   const std::function<void(unsigned short)>& onListening);

}  // namespace zv::relay
