/*
 * Turns stored history records into the records the inspector page works with, and serves its
 * listing, lookup, replay, clearing and live updates. Each use of the store holds storeMutex_, and
 * the listener map has its own listenersMutex_; no method here holds both at once. A replay reads
 * its row under the store lock, sends without it, takes it again to add the result, and only then
 * announces the new row. The secrets and deliver-now callbacks are read without a lock, so they
 * must be set before calls arrive from other threads.
 */
#include "daemon/history_page_source.h"

#include <algorithm>
#include <chrono>

#include "daemon/replay_signing.h"
#include "history/replay.h"

namespace zv::daemon {

namespace {

// Copies by iterator range, so request and response headers need not share a container type.
template <typename Headers>
inspect::HeaderList headerList(const Headers& headers) {
  return {headers.begin(), headers.end()};
}

// Everything but the bodies.
inspect::DeliveryRecord summaryOf(const history::Record& r) {
  inspect::DeliveryRecord d;
  d.id = r.row;
  d.deliveryId = r.deliveryID;
  d.eventId = r.eventID;
  // The page always gets a label when either is known: an endpoint without a name shows its ID.
  d.endpoint = r.endpointName.empty() ? r.endpointID : r.endpointName;
  d.endpointId = r.endpointID;
  d.rule = r.localRule;
  d.receivedMs = r.receivedAtMs;
  d.method = r.method;
  d.path = r.path;
  // The base, as a replay's `to` takes it: the path is shown beside it.
  d.targetUrl = r.target.empty() ? r.url : r.target;
  d.requestHeaders = headerList(r.requestHeaders);
  d.requestBodySize = r.requestBody.size;
  d.requestTruncated = r.requestBody.truncated;
  d.status = static_cast<int>(r.status);
  d.responseHeaders = headerList(r.responseHeaders);
  d.responseBodySize = r.responseBody.size;
  d.responseTruncated = r.responseBody.truncated;
  d.durationMs = static_cast<double>(r.durationMs);
  d.error = r.error;
  d.replay = r.origin == history::Origin::replay;
  // Row 0 stands for no original, so the field stays unset instead of pointing at a row 0;
  // redeliveryOf below follows the same rule.
  if (d.replay && r.replayOf != 0) d.replayOf = r.replayOf;
  d.signature = {r.signature.verdict, r.signature.scheme, r.signature.message};
  d.hold = r.hold;
  if (r.redeliveryOf != 0) d.redeliveryOf = r.redeliveryOf;
  return d;
}

}  // namespace

inspect::DeliveryRecord deliveryRecordOf(const history::Record& r) {
  inspect::DeliveryRecord d = summaryOf(r);
  d.requestBody = r.requestBody.bytes;
  d.responseBody = r.responseBody.bytes;
  return d;
}

// Ends a subscription when destroyed. It keeps a plain reference to the source, so it must be
// destroyed before the source is.
class HistoryDeliverySource::Unsubscriber final : public inspect::Subscription {
 public:
  Unsubscriber(HistoryDeliverySource& owner, int key) : owner_(owner), key_(key) {}
  ~Unsubscriber() override {
    std::lock_guard lock(owner_.listenersMutex_);
    owner_.listeners_.erase(key_);
  }

 private:
  HistoryDeliverySource& owner_;
  int key_;
};

HistoryDeliverySource::HistoryDeliverySource(std::unique_ptr<history::Store> store,
                                             forward::LocalForwarder::Options forwarding)
    : store_(std::move(store)), forwarding_(std::move(forwarding)) {}

void HistoryDeliverySource::announce(const std::vector<history::Record>& rows) {
  // Listeners are copied under the lock and called after it is released, so one may subscribe or
  // drop its subscription from inside the call without deadlocking. One dropped meanwhile by
  // another thread can still receive rows from this copy.
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(listenersMutex_);
    for (const auto& [key, listener] : listeners_) listeners.push_back(listener);
  }
  if (listeners.empty()) return;
  for (const auto& r : rows) {
    if (r.row == 0) continue;  // dropped by the caps as it was stored
    // Without the bodies, as the list gives a row: the live list shows its
    // sizes, and copying each body for it cost a megabyte a large delivery.
    const auto d = summaryOf(r);
    for (const auto& listener : listeners) listener(d);
  }
}

Result<std::vector<inspect::DeliveryRecord>> HistoryDeliverySource::list(const inspect::DeliveryFilter& filter,
                                                                         std::size_t limit,
                                                                         std::optional<std::int64_t> before) {
  history::Filter f;
  // Clamped before the cast: a limit of 250000 becomes 100000, and a huge unsigned value cannot
  // turn negative.
  f.limit = static_cast<std::int64_t>(std::min<std::size_t>(limit, 100000));
  // Without a starting row this passes 0.
  f.beforeRow = before.value_or(0);
  f.statusClass = filter.status;
  f.endpoint = filter.endpoint;
  f.method = filter.method;
  f.pathText = filter.path;
  f.bodyText = filter.text;
  std::vector<history::Record> rows;
  {
    std::lock_guard lock(storeMutex_);
    auto listed = store_->list(f);
    if (!listed) return fail(listed.error());
    rows = std::move(*listed);
  }
  // The records are converted, bodies included, after the store lock is released, so the copying
  // does not hold up other users of the store.
  std::vector<inspect::DeliveryRecord> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(deliveryRecordOf(r));
  return out;
}

Result<inspect::DeliveryRecord> HistoryDeliverySource::get(std::int64_t id) {
  std::lock_guard lock(storeMutex_);
  auto r = store_->get(id);
  if (!r) return fail(r.error());
  // A successful read may still hold no record; that becomes NotExist, apart from a store error.
  if (!*r) return fail(Error("no delivery " + std::to_string(id), Error::Kind::NotExist));
  return deliveryRecordOf(**r);
}

Result<inspect::DeliveryRecord> HistoryDeliverySource::replay(std::int64_t id,
                                                              const inspect::ReplayOverrides& overrides) {
  history::Record original;
  {
    std::lock_guard lock(storeMutex_);
    auto r = store_->get(id);
    if (!r) return fail(r.error());
    if (!*r) return fail(Error("no delivery " + std::to_string(id), Error::Kind::NotExist));
    // Moved out so that the store lock ends here, before signing and sending.
    original = std::move(**r);
  }
  // Sending such a row as recorded would send something else than what
  // arrived; an edit of the page (headers, method, path) may mend it.
  if (!original.notSendable.empty() && !overrides.headers && !overrides.method && !overrides.path) {
    return fail(Error("this delivery cannot be sent as recorded: " + original.notSendable, Error::Kind::Usage));
  }
  history::ReplayChanges changes;
  changes.target = overrides.to;
  changes.method = overrides.method;
  changes.path = overrides.path;
  changes.body = overrides.body;
  // Edited headers are the whole set, as the page shows them.
  if (overrides.headers) original.requestHeaders = {overrides.headers->begin(), overrides.headers->end()};
  ReplaySigning signing;
  // With no secrets source, signing stays empty and the recorded signature headers go out as they
  // are.
  if (secrets_) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto signedReplay = signReplay(*secrets_(), original, changes, overrides.resign, now);
    if (!signedReplay) return fail(signedReplay.error());
    signing = std::move(*signedReplay);
  }

  history::Record result;
  {
    // No lock is held while sending, so a slow local server does not block listing or lookups.
    forward::LocalForwarder forwarder(forwarding_);
    result = history::replay(forwarder, original, changes);
  }
  {
    std::lock_guard lock(storeMutex_);
    auto row = store_->add(result);
    // By now the request has been sent: a store error here does not mean that nothing went out,
    // and no listener is told.
    if (!row) return fail(row.error());
    result.row = *row;
  }
  announce({result});
  auto answer = deliveryRecordOf(result);
  answer.resigned = std::move(signing.resigned);
  answer.signingWarning = std::move(signing.warning);
  return answer;
}

Result<std::int64_t> HistoryDeliverySource::notRecorded() {
  std::lock_guard lock(storeMutex_);
  return store_->notRecorded();
}

Result<void> HistoryDeliverySource::clear() {
  std::lock_guard lock(storeMutex_);
  return store_->clear();
}

std::unique_ptr<inspect::Subscription> HistoryDeliverySource::subscribe(Listener listener) {
  std::lock_guard lock(listenersMutex_);
  // Keys count up and are not handed out again after an unsubscribe, so erasing one cannot remove
  // a later listener.
  const int key = nextListener_++;
  listeners_[key] = std::move(listener);
  return std::make_unique<Unsubscriber>(*this, key);
}

// Maps the row to its delivery ID, which is what the callback takes. The store lock taken by get
// is released before the callback runs. An unknown row, an unset callback and a delivery that is
// not held all give NotExist, with different messages.
Result<void> HistoryDeliverySource::deliverNow(std::int64_t id) {
  auto row = get(id);
  if (!row) return fail(row.error());
  if (!deliverNow_ || !deliverNow_(row->deliveryId)) return fail(Error("delivery is not held", Error::Kind::NotExist));
  return {};
}

}  // namespace zv::daemon
