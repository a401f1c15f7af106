#pragma once
// The workers that answer deliveries and pings for every connection of one
// run. Deliveries outlive the connection that brought them, so they belong
// to the run, not to a connection: `Run` owns one, and its end stops both
// workers, after which nothing reports to the emitter or the observer any
// more.

#include <cstddef>
#include <functional>
#include <memory>

#include "forward/forwarder.h"
#include "tunnel/delivery_observer.h"

namespace zv::tunnel {

class TunnelWorkers {
 public:
  TunnelWorkers();
  // `observer` hears of every delivery of the run; it must outlive this.
  explicit TunnelWorkers(forward::LocalForwarder::Options forwarding,
                         DeliveryObserver& observer = ignoredDeliveries());
  // Abandons local requests still in flight and waits for a ping answer
  // being collected.
  ~TunnelWorkers();
  TunnelWorkers(const TunnelWorkers&) = delete;
  TunnelWorkers& operator=(const TunnelWorkers&) = delete;

  forward::LocalForwarder& forwarder();
  // The run's observer, counting what is in flight on the way.
  DeliveryObserver& observer();
  // Deliveries received and not finished yet.
  std::size_t deliveriesInFlight() const;
  // Runs `job` off the read loop, on a thread started for it (pings are
  // rare; no thread waits for them between): collecting host
  // information may block briefly.
  void answerPing(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::tunnel
