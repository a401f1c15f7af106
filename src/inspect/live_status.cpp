#include "inspect/live_status.h"

#include <chrono>
#include <tuple>

namespace zv::inspect {

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LiveStatus::Watch final : public Subscription {
 public:
  Watch(LiveStatus& owner, int key) : owner_(owner), key_(key) {}
  ~Watch() override {
    std::lock_guard lock(owner_.mutex_);
    auto fewer = std::make_shared<Listeners>(*owner_.listeners_);
    fewer->erase(key_);
    owner_.listeners_ = std::move(fewer);
  }

 private:
  LiveStatus& owner_;
  int key_;
};

LiveStatus::LiveStatus() { status_.state = TunnelStatus::State::connecting; }

void LiveStatus::connecting() {
  std::lock_guard lock(mutex_);
  status_.state = TunnelStatus::State::connecting;
}

void LiveStatus::connected(std::string name) {
  std::lock_guard lock(mutex_);
  status_.state = TunnelStatus::State::connected;
  status_.name = std::move(name);
  status_.sinceMs = unixMsNow();
  status_.lastError.clear();
}

void LiveStatus::reconnecting(std::string error, std::chrono::milliseconds retryIn) {
  std::lock_guard lock(mutex_);
  status_.state = TunnelStatus::State::reconnecting;
  status_.lastError = std::move(error);
  status_.retryAtMs = unixMsNow() + retryIn.count();
}

void LiveStatus::stopped() {
  std::lock_guard lock(mutex_);
  status_.state = TunnelStatus::State::stopped;
}

std::uint64_t LiveStatus::received(PendingDelivery delivery) {
  std::unique_lock lock(mutex_);
  delivery.key = nextKey_++;
  pending_[delivery.key] = delivery;
  lock.unlock();
  tell(delivery);
  return delivery.key;
}

void LiveStatus::settled(SettledDelivery delivery) {
  {
    std::lock_guard lock(mutex_);
    if (pending_.erase(delivery.key) == 0) return;
    status_.lastDeliveryMs = unixMsNow();
  }
  tell(delivery);
}

void LiveStatus::countHeldWith(std::function<std::pair<std::int64_t, std::int64_t>()> waitingAndHeld) {
  std::lock_guard lock(mutex_);
  held_ = std::move(waitingAndHeld);
}

void LiveStatus::countDropsWith(std::function<std::uint64_t()> drops) {
  std::lock_guard lock(mutex_);
  drops_ = std::move(drops);
}

TunnelStatus LiveStatus::status() const {
  std::lock_guard lock(mutex_);
  TunnelStatus out = status_;
  out.inFlight = static_cast<std::int64_t>(pending_.size());
  if (drops_) out.historyDrops = drops_();
  if (held_) std::tie(out.waiting, out.held) = held_();
  // A reconnect whose wait is over is a new attempt.
  if (out.state == TunnelStatus::State::reconnecting && out.retryAtMs <= unixMsNow())
    out.state = TunnelStatus::State::connecting;
  return out;
}

std::vector<PendingDelivery> LiveStatus::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<PendingDelivery> out;
  for (const auto& [key, p] : pending_) out.push_back(p);
  return out;
}

std::unique_ptr<Subscription> LiveStatus::watchPending(PendingListener listener) {
  std::lock_guard lock(mutex_);
  const int key = nextListener_++;
  auto more = std::make_shared<Listeners>(*listeners_);
  (*more)[key] = std::move(listener);
  listeners_ = std::move(more);
  return std::make_unique<Watch>(*this, key);
}

void LiveStatus::tell(const PendingChange& change) {
  std::shared_ptr<const Listeners> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& [key, l] : *listeners) l(change);
}

}  // namespace zv::inspect
