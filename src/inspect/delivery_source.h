#pragma once
// What the inspector reads and changes: the recorded deliveries. The history
// store implements it for the program; tests use an in-memory one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "inspect/delivery_filter.h"
#include "inspect/delivery_record.h"

namespace zv::inspect {

// Ends a subscription when destroyed.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class DeliverySource {
 public:
  using Listener = std::function<void(const DeliveryRecord&)>;

  virtual ~DeliverySource() = default;

  // Newest first, at most `limit`, only rows below `before` when given.
  virtual Result<std::vector<DeliveryRecord>> list(const DeliveryFilter& filter, std::size_t limit,
                                                   std::optional<std::int64_t> before) = 0;
  // Fails with Error::Kind::NotExist when there is no such row.
  virtual Result<DeliveryRecord> get(std::int64_t id) = 0;
  // Sends the recorded request again and returns the new row. May take as
  // long as a delivery: callers keep it off threads that must stay quick.
  virtual Result<DeliveryRecord> replay(std::int64_t id, const ReplayOverrides& overrides) = 0;
  virtual Result<void> clear() = 0;
  // Tries a held delivery's local server at once instead of after its
  // back-off (it is then delivered, the held ones before it first, if the
  // server answers). Fails with Error::Kind::NotExist when it is not held.
  virtual Result<void> deliverNow(std::int64_t id) {
    (void)id;
    return fail(Error("delivery is not held", Error::Kind::NotExist));
  }
  // `listener` runs, on any thread, for every row recorded from now on
  // (replays included) until the subscription is destroyed.
  virtual std::unique_ptr<Subscription> subscribe(Listener listener) = 0;
};

}  // namespace zv::inspect
