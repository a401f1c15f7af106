#pragma once
// Trying a delivery again while its local server is down (restarting, say):
// which failures allow it, and how long to wait between attempts. Only a
// connection that was never made allows it: once any byte of the request
// may have reached the server, sending it again could do its work twice.

#include <chrono>
#include <string>
#include <string_view>

#include "forward/forwarder.h"

namespace zv::forward {

// True only for a failure before the request left: refused or unreachable.
// Never for an answer (a 5xx included), a time-out or a connection that
// broke after it was made.
bool mayRetry(const ForwardResult& result);

// The pause before each attempt at a server that refused: 100 ms, doubling
// up to 2 s, then every 2 s.
class RefusedRetry {
 public:
  static constexpr std::chrono::milliseconds first{100};
  static constexpr std::chrono::milliseconds longest{2000};

  std::chrono::milliseconds next();
  void reset() { last_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds last_{0};
};

// A delivery waiting for its server is tried a last time when this much of
// its 30 s is left, and answered as failed if that finds the server down.
inline constexpr std::chrono::milliseconds minimumAttempt{250};

// The server a target URL names, as "host:port" ("127.0.0.1:3000"); the
// scheme's port when the URL gives none.
std::string serverAddress(std::string_view target);

}  // namespace zv::forward
