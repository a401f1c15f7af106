#include "tunnel/tunnel_workers.h"

#include <atomic>

#include "base/on_demand_workers.h"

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
  // Pings come seldom (a few a minute at most), so no thread waits for
  // them: one is started for a ping and ends once no other is waiting.
  OnDemandWorkers pings{1};
};

TunnelWorkers::TunnelWorkers() : TunnelWorkers(forward::LocalForwarder::Options{}) {}

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding, DeliveryObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(forwarding), observer)) {}

TunnelWorkers::~TunnelWorkers() {
  impl_->pings.stop();
  impl_->forwarder.stop();
}

forward::LocalForwarder& TunnelWorkers::forwarder() { return impl_->forwarder; }

DeliveryObserver& TunnelWorkers::observer() { return impl_->observer; }

std::size_t TunnelWorkers::deliveriesInFlight() const { return impl_->observer.inFlight(); }

void TunnelWorkers::answerPing(std::function<void()> job) { impl_->pings.post(std::move(job)); }

}  // namespace zv::tunnel
