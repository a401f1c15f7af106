#pragma once
// The workers that answer deliveries and pings for every connection of one
// run. Deliveries outlive the connection that brought them, so they belong
// to the run, not to a connection: `Run` owns one, and its end stops both
// workers, after which nothing reports to the emitter any more.

#include <functional>
#include <memory>

#include "forward/forwarder.h"

namespace zv::tunnel {

class TunnelWorkers {
 public:
  TunnelWorkers();
  explicit TunnelWorkers(forward::LocalForwarder::Options forwarding);
  // Abandons local requests still in flight and waits for a ping answer
  // being collected.
  ~TunnelWorkers();
  TunnelWorkers(const TunnelWorkers&) = delete;
  TunnelWorkers& operator=(const TunnelWorkers&) = delete;

  forward::LocalForwarder& forwarder();
  // Runs `job` off the read loop, on a thread started for it (pings are
  // rare; no thread waits for them between): collecting host
  // information may block briefly.
  void answerPing(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::tunnel
