#include "tunnel/tunnel_workers.h"

#include <deque>
#include <mutex>
#include <thread>

namespace zv::tunnel {

// Pings come seldom (a few a minute at most), so no thread waits for them:
// one is started for a ping and ends once no other is waiting.
struct TunnelWorkers::Impl {
  explicit Impl(forward::LocalForwarder::Options forwarding) : forwarder(std::move(forwarding)) {}
  forward::LocalForwarder forwarder;
  std::mutex mu;
  std::deque<std::function<void()>> pings;
  bool stopping = false;
  bool answering = false;  // pingThread is taking pings
  std::thread pingThread;

  void runPings() {
    std::unique_lock lock(mu);
    while (!stopping && !pings.empty()) {
      auto job = std::move(pings.front());
      pings.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    answering = false;
  }
};

TunnelWorkers::TunnelWorkers() : TunnelWorkers(forward::LocalForwarder::Options{}) {}

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding)
    : impl_(std::make_unique<Impl>(std::move(forwarding))) {}

TunnelWorkers::~TunnelWorkers() {
  std::thread last;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    last = std::move(impl_->pingThread);
  }
  if (last.joinable()) last.join();
  impl_->forwarder.stop();
}

forward::LocalForwarder& TunnelWorkers::forwarder() { return impl_->forwarder; }

void TunnelWorkers::answerPing(std::function<void()> job) {
  std::thread ended;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->pings.push_back(std::move(job));
    if (impl_->answering) return;  // the running thread takes it
    // The previous thread has left its loop: it is done or about to be.
    ended = std::move(impl_->pingThread);
    impl_->answering = true;
    impl_->pingThread = std::thread([impl = impl_.get()] { impl->runPings(); });
  }
  if (ended.joinable()) ended.join();
}

}  // namespace zv::tunnel
