/*
 * Turns a held delivery into a request for the forwarder and, once there is a result, into a
 * history row. recordRedelivery() and recordRedeliveries() build the row, add it to the store and
 * settle the held entry, even when the add fails. Building a row moves parts out of the result, so
 * each result can be recorded only once.
 */
#include "history/redelivery.h"

#include <chrono>
#include <utility>

namespace zv::history {

forward::ForwardRequest heldRequest(const HeldDelivery& d) {
  return forward::ForwardRequest{d.method, d.target, d.path, d.headers, d.body};
}

Record redeliveryRecord(const HeldDelivery& d, forward::ForwardResult& result) {
  using Outcome = forward::ForwardResult::Outcome;
  Record rec;
  rec.deliveryID = d.deliveryID;
  rec.eventID = d.eventID;
  rec.endpointID = d.endpointID;
  rec.endpointName = d.endpointName;
  rec.relayRule = d.relayRule;
  rec.localRule = d.localRule;
  // The moment this row is built, not the time the delivery first arrived.
  rec.receivedAtMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  rec.method = d.method;
  rec.path = d.path;
  rec.target = d.target;
  rec.url = result.url;
  // Without a URL in the result, the held headers are recorded in place of sent ones.
  rec.requestHeaders = result.url.empty() ? d.headers : std::move(result.sentHeaders);
  rec.requestBody = storedBody(d.body);
  if (result.outcome == Outcome::response) {
    rec.status = result.status;
    rec.responseHeaders = headerLinesOf(std::move(result.headers), std::move(result.moreHeaders));
    rec.responseBody = storedBody(std::move(result.body));
  }
  rec.durationMs = result.duration.count();
  rec.error = result.error;
  return rec;
}

Result<std::int64_t> recordRedelivery(Store& store, HeldStore& held, const HeldDelivery& d,
                                      forward::ForwardResult& result) {
  auto original = held.originalRow(d.deliveryID);
  auto row = store.add(redeliveryRecord(d, result));
  if (!row) {
    // The delivery went out all the same: it must not be sent again.
    (void)held.settle(d.id, held_state::redelivered);
    return fail(row.error());
  }
  // A new row of 0 was dropped by the caps at once, so there is nothing to link. A failed link
  // does not fail the call.
  if (original && *original != 0 && *row != 0) (void)held.linkRedelivery(*row, *original);
  if (auto s = held.settle(d.id, held_state::redelivered, *row); !s) return fail(s.error());
  return *row;
}

Result<void> recordRedeliveries(Store& store, HeldStore& held, std::vector<Redelivered>& done) {
  std::vector<HeldStore::Settled> settled;
  std::vector<Record> rows;
  for (auto& d : done) {
    auto original = held.originalRow(d.held.deliveryID);
    // The row stays 0 unless the add below succeeds. Both vectors grow together, so index i means
    // the same delivery in each.
    settled.push_back({d.held.id, 0, original ? *original : 0});
    rows.push_back(redeliveryRecord(d.held, d.result));
  }
  auto added = store.add(rows);
  if (added) {
    for (std::size_t i = 0; i < rows.size(); ++i) settled[i].row = rows[i].row;
  }
  // Settled either way: they went out and must not be sent again.
  auto s = held.settleRedelivered(settled);
  // When both steps fail, the caller gets the error of the add.
  if (!added) return fail(added.error());
  return s;
}

}  // namespace zv::history
