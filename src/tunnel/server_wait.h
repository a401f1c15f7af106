#pragma once
// Where a delivery goes when its local server is down (with
// --wait-for-server): it waits for the server instead of failing at once.
// The tunnel knows only this interface; the daemon supplies the waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "forward/forwarder.h"
#include "tunnel/events.h"

namespace zv::tunnel {

struct WaitingDelivery {
  forward::ForwardRequest request;  // its target chosen, the webhook's own headers
  std::chrono::steady_clock::time_point startedAt;  // its clock: duration and time limit count from here
  std::chrono::steady_clock::time_point deadline;   // its answer is due to the relay
  Event event;  // as received: method, path, IDs, target
  std::string deliveryID;
  std::string localRule;
  std::int64_t receivedAtMs = 0;
  // Ends the delivery as one from the tunnel ends: event, answer, record.
  // Called once, on any thread.
  std::function<void(forward::ForwardResult)> finish;
};

class ServerWait {
 public:
  virtual ~ServerWait() = default;
  // Whether deliveries to `target` line up behind others still waiting for
  // it: they must not overtake them.
  virtual bool lined(const std::string& target) = 0;
  // Takes a delivery over: one its server has just refused (`refused`), or
  // one lined up behind others without an attempt of its own.
  virtual void wait(WaitingDelivery d, std::optional<forward::ForwardResult> refused) = 0;
  // The run that hands deliveries over is ending, and what their `finish`
  // reports to with it: those still waiting are answered and kept held
  // now, and nothing more is handed over.
  virtual void runEnded() = 0;
};

}  // namespace zv::tunnel
