#pragma once
// The page's view of the running tunnel, taken from the daemon's events:
// an emitter that passes every event and finished delivery on and keeps a
// LiveStatus up to date (connected, reconnecting, deliveries in flight).

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "inspect/live_status.h"
#include "tunnel/events.h"

namespace zv::daemon {

class StatusEmitter final : public tunnel::Emitter {
 public:
  StatusEmitter(tunnel::Emitter& inner, inspect::LiveStatus& status) : inner_(inner), status_(status) {}
  void Emit(const tunnel::Event& e) override;
  void Finished(tunnel::FinishedDelivery& d) override;

 private:
  using DeliveryKey = std::tuple<std::string, std::string, std::string>;  // event ID, method, path

  tunnel::Emitter& inner_;
  inspect::LiveStatus& status_;
  // A received event does not carry the delivery's ID; its finish is
  // matched by what both carry, in arrival order.
  std::mutex mutex_;
  std::map<DeliveryKey, std::deque<std::uint64_t>> inFlight_;
};

}  // namespace zv::daemon
