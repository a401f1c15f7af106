#include "tunnel/tunnel_workers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zv::tunnel {

namespace {

// Passes everything on and counts the deliveries between their two calls.
class CountingObserver final : public DeliveryObserver {
 public:
  explicit CountingObserver(DeliveryObserver& inner) : inner_(inner) {}
  void deliveryReceived(const ReceivedDelivery& d) override {
    inFlight_.fetch_add(1, std::memory_order_relaxed);
    inner_.deliveryReceived(d);
  }
  void deliveryFinished(FinishedDelivery& d) override {
    inner_.deliveryFinished(d);
    inFlight_.fetch_sub(1, std::memory_order_release);
  }
  void tunnelStateChanged(const TunnelState& s) override { inner_.tunnelStateChanged(s); }
  std::size_t inFlight() const { return inFlight_.load(std::memory_order_acquire); }

 private:
  DeliveryObserver& inner_;
  std::atomic<std::size_t> inFlight_{0};
};

}  // namespace

struct TunnelWorkers::Impl {
  Impl(forward::LocalForwarder::Options forwarding, DeliveryObserver& inner)
      : observer(inner), forwarder(std::move(forwarding)) {}
  CountingObserver observer;  // before the forwarder: its completions report here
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
      if (stopping) return;
      auto job = std::move(pings.front());
      pings.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

TunnelWorkers::TunnelWorkers() : TunnelWorkers(forward::LocalForwarder::Options{}) {}

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding, DeliveryObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(forwarding), observer)) {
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

DeliveryObserver& TunnelWorkers::observer() { return impl_->observer; }

std::size_t TunnelWorkers::deliveriesInFlight() const { return impl_->observer.inFlight(); }

void TunnelWorkers::answerPing(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->pings.push_back(std::move(job));
  }
  impl_->changed.notify_all();
}

}  // namespace zv::tunnel
