#pragma once
// The inspector's web server: the page, the JSON API and the live stream on
// a loopback port, on a thread of its own so that it never slows the tunnel.
// Every request is untrusted: sizes are capped, slow clients time out, and
// a new connection always gets in (the oldest one still waiting for its
// request gives way), so that the owner's page stays reachable whatever
// other local processes do. Event streams are counted apart.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "inspect/delivery_source.h"
#include "inspect/status_source.h"

namespace zv::inspect {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 4040;  // 0: any free port
  // When false and the port is taken, the next ones are tried.
  bool exactPort = false;
  // Request connections at once; at the cap the oldest idle one is closed.
  std::size_t maxConnections = 256;
  std::size_t maxStreams = 8;  // a new event stream ends the oldest
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds headerTimeout{5'000};   // from the connection (or first byte) to the headers' end
  std::chrono::milliseconds idleTimeout{30'000};    // a kept-alive connection with no new request
  std::chrono::milliseconds requestTimeout{10'000}; // a request's body, an answer's write
  std::chrono::milliseconds heartbeat{15'000};
  std::string secret;  // the owner's; empty: a new one for this run (tests)
  // Where the secret is kept: read again every few seconds, so that a new
  // one (`zendrova inspect --new-secret`) locks out the pages opened before.
  std::string secretFile;
  StatusSource* status = nullptr;  // null: no daemon beside the page
};

class InspectServer {
 public:
  static Result<std::unique_ptr<InspectServer>> start(DeliverySource& source, ServerOptions options);
  ~InspectServer();
  InspectServer(const InspectServer&) = delete;
  InspectServer& operator=(const InspectServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:4040/"
  std::string url() const;
  // "127.0.0.1:4040"
  std::string address() const;
  const std::string& secret() const;

  struct Impl;  // opaque; its sessions reach it from the source file

 private:
  explicit InspectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a host name or address is loopback (localhost, 127.x.y.z, ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace zv::inspect
