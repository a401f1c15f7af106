/*
 * Runs ping jobs one at a time on a single thread and owns the forwarder used for deliveries. The
 * mutex guards the queue and the stopping flag, and the condition variable signals a change to
 * either.
 */
#include "tunnel/tunnel_workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zv::tunnel {

struct TunnelWorkers::Impl {
  explicit Impl(forward::LocalForwarder::Options forwarding) : forwarder(std::move(forwarding)) {}
  forward::LocalForwarder forwarder;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void()>> pings;
  bool stopping = false;
  std::thread pingThread;

  void runPings() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !pings.empty(); });
      // Tested before the queue, so jobs still waiting at shutdown are dropped.
      if (stopping) return;
      auto job = std::move(pings.front());
      pings.pop_front();
      // The job runs unlocked, so answerPing() can queue more meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

TunnelWorkers::TunnelWorkers() : TunnelWorkers(forward::LocalForwarder::Options{}) {}

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding) : impl_(std::make_unique<Impl>(std::move(forwarding))) {
  // The thread may use a raw pointer because the destructor joins it before impl_ is freed.
  impl_->pingThread = std::thread([impl = impl_.get()] { impl->runPings(); });
}

TunnelWorkers::~TunnelWorkers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->pingThread.join();
  impl_->forwarder.stop();
}

forward::LocalForwarder& TunnelWorkers::forwarder() { return impl_->forwarder; }

void TunnelWorkers::answerPing(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->pings.push_back(std::move(job));
  }
  impl_->changed.notify_all();
}

}  // namespace zv::tunnel
