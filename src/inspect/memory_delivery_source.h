#pragma once
// Deliveries held in memory: the inspector's own tests and the page's
// browser test serve from it. A replay is answered by a function the test
// supplies, standing in for the forwarder.

#include <map>
#include <mutex>

#include "inspect/delivery_source.h"

namespace zv::inspect {

class MemoryDeliverySource : public DeliverySource {
 public:
  // Sends the (already overridden) request and fills in the answer fields.
  using Sender = std::function<void(DeliveryRecord&)>;

  explicit MemoryDeliverySource(Sender sender = {});

  // Records a delivery: gives it the next row number and tells subscribers.
  DeliveryRecord add(DeliveryRecord record);

  Result<std::vector<DeliveryRecord>> list(const DeliveryFilter& filter, std::size_t limit,
                                           std::optional<std::int64_t> before) override;
  Result<DeliveryRecord> get(std::int64_t id) override;
  Result<DeliveryRecord> replay(std::int64_t id, const ReplayOverrides& overrides) override;
  Result<void> clear() override;
  std::unique_ptr<Subscription> subscribe(Listener listener) override;

 private:
  class MemorySubscription;

  Sender sender_;
  std::mutex mutex_;
  std::map<std::int64_t, DeliveryRecord> rows_;
  std::int64_t nextId_ = 1;
  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
};

}  // namespace zv::inspect
