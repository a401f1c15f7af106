#pragma once
// The workers that answer deliveries and pings for every connection of one
// run. Deliveries outlive the connection that brought them, so they belong
// to the run, not to a connection: `Run` owns one, and its end stops both
// workers, after which nothing reports to the emitter or the observer any
// more.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "forward/forwarder.h"
#include "tunnel/delivery_observer.h"

namespace boost::asio {
class io_context;
}

namespace zv::tunnel {

class TunnelWorkers {
 public:
  TunnelWorkers();
  // `observer` hears of every delivery of the run; it must outlive this.
  explicit TunnelWorkers(forward::LocalForwarder::Options forwarding,
                         DeliveryObserver& observer = ignoredDeliveries());
  // Abandons local requests still in flight (on the forwarding thread and
  // on the tunnel loop) and waits for a ping answer being collected. The
  // tunnel loop must not be running.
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

  // The run's tunnel loop: every connection of the run does its I/O on it,
  // driven by the run's thread, and so do light deliveries' local requests,
  // which outlive the connection that brought them.
  boost::asio::io_context& loop();
  // The tunnel loop while so few deliveries are in flight that the next
  // one's local request is best made on it (no thread woken on the way);
  // nothing when they go to the forwarding thread.
  boost::asio::io_context* loopForLightTraffic();
  // Drives the tunnel loop for `d` (what runs on it goes on meanwhile);
  // true when the stop signal fired first. The run's thread only.
  bool runLoopFor(std::stop_token stop, std::chrono::nanoseconds d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::tunnel
