#pragma once
// A held delivery sent again: its request, and the history row that records
// the attempt, linked to the row of its first attempt.

#include <cstdint>

#include "base/error.h"
#include "forward/forwarder.h"
#include "history/held_store.h"
#include "history/record.h"
#include "history/store.h"

namespace zv::history {

forward::ForwardRequest heldRequest(const HeldDelivery& d);

// The row of a redelivery; the result's parts are taken.
Record redeliveryRecord(const HeldDelivery& d, forward::ForwardResult& result);

// Adds the row, links it to the delivery's first row and settles the held
// delivery as redelivered (it must be claimed). Returns the new row.
Result<std::int64_t> recordRedelivery(Store& store, HeldStore& held, const HeldDelivery& d,
                                      forward::ForwardResult& result);

// The same for many, in two transactions: a burst of redeliveries costs
// the history about as much as one.
struct Redelivered {
  HeldDelivery held;
  forward::ForwardResult result;
};
Result<void> recordRedeliveries(Store& store, HeldStore& held, std::vector<Redelivered>& done);

}  // namespace zv::history
