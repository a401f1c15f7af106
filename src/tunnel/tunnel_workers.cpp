#include "tunnel/tunnel_workers.h"

#include <atomic>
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

// Pings come seldom (a few a minute at most), so no thread waits for them:
// one is started for a ping and ends once no other is waiting.
struct TunnelWorkers::Impl {
  Impl(forward::LocalForwarder::Options forwarding, DeliveryObserver& inner)
      : observer(inner), forwarder(std::move(forwarding)) {}
  CountingObserver observer;  // before the forwarder: its completions report here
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

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding, DeliveryObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(forwarding), observer)) {}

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

DeliveryObserver& TunnelWorkers::observer() { return impl_->observer; }

std::size_t TunnelWorkers::deliveriesInFlight() const { return impl_->observer.inFlight(); }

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
