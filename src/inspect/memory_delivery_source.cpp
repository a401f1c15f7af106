/*
 * Keeps deliveries in a map ordered by row number and hands each new one to the subscribed
 * listeners. One mutex guards the rows, the listeners and both counters, while the sender and the
 * listeners are called without it. A replay is a changed copy of a stored row that goes through
 * the sender and then through add like any other delivery.
 */
#include "inspect/memory_delivery_source.h"

#include <chrono>

namespace zv::inspect {

// Destroying it ends the subscription. It holds a reference to its source and locks that source's
// mutex, so it must go before the source does and never while the mutex is held.
class MemoryDeliverySource::MemorySubscription : public Subscription {
 public:
  MemorySubscription(MemoryDeliverySource& owner, int key) : owner_(owner), key_(key) {}
  ~MemorySubscription() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.listeners_.erase(key_);
  }

 private:
  MemoryDeliverySource& owner_;
  int key_;
};

MemoryDeliverySource::MemoryDeliverySource(Sender sender) : sender_(std::move(sender)) {}

DeliveryRecord MemoryDeliverySource::add(DeliveryRecord record) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    record.id = nextId_++;
    rows_[record.id] = record;
    // Copied so they can run after the lock is released: a listener may then call list or drop its
    // subscription without deadlocking. One removed in between can still receive this record.
    for (auto& [key, listener] : listeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener(record);
  return record;
}

Result<std::vector<DeliveryRecord>> MemoryDeliverySource::list(const DeliveryFilter& filter, std::size_t limit,
                                                               std::optional<std::int64_t> before) {
  std::lock_guard lock(mutex_);
  std::vector<DeliveryRecord> out;
  // Newest first, with before exclusive: for rows 1 to 5, limit 2 and before 4 give rows 3 and 2.
  for (auto it = rows_.rbegin(); it != rows_.rend() && out.size() < limit; ++it) {
    if (before && it->first >= *before) continue;
    if (matchesFilter(it->second, filter)) out.push_back(it->second);
  }
  return out;
}

Result<DeliveryRecord> MemoryDeliverySource::get(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return fail(Error("no delivery " + std::to_string(id), Error::Kind::NotExist));
  return it->second;
}

Result<DeliveryRecord> MemoryDeliverySource::replay(std::int64_t id, const ReplayOverrides& overrides) {
  auto original = get(id);
  if (!original) return original;
  DeliveryRecord next = *original;
  next.replay = true;
  next.replayOf = id;
  if (overrides.to) next.targetUrl = *overrides.to;
  if (overrides.method) next.method = *overrides.method;
  if (overrides.path) next.path = *overrides.path;
  if (overrides.headers) next.requestHeaders = *overrides.headers;
  if (overrides.body) {
    next.requestBody = *overrides.body;
    next.requestBodySize = static_cast<std::int64_t>(next.requestBody.size());
    // A replacement body is complete, whatever was cut from the recorded one.
    next.requestTruncated = false;
  }
  next.status = 0;
  next.responseHeaders.clear();
  next.responseBody.clear();
  next.responseBodySize = 0;
  next.error.clear();
  next.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Runs on the copy before it is stored, so listeners see the finished answer. Without a sender
  // the replay is recorded with status 0.
  if (sender_) sender_(next);
  return add(std::move(next));
}

Result<void> MemoryDeliverySource::clear() {
  std::lock_guard lock(mutex_);
  // The row counter keeps running, so numbers are not reused after a clear.
  rows_.clear();
  return {};
}

std::unique_ptr<Subscription> MemoryDeliverySource::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const int key = nextListener_++;
  listeners_[key] = std::move(listener);
  return std::make_unique<MemorySubscription>(*this, key);
}

}  // namespace zv::inspect
