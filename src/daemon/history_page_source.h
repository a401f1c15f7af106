#pragma once
// The inspector page's view of the local delivery history: rows read from
// the store, new ones announced as the recorder writes them, replays sent
// through the same forwarder as a relay delivery and stored as new rows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "forward/forwarder.h"
#include "history/record.h"
#include "history/store.h"
#include "inspect/delivery_source.h"
#include "signature/secrets_file.h"

namespace zv::daemon {

inspect::DeliveryRecord deliveryRecordOf(const history::Record& r);

class HistoryDeliverySource final : public inspect::DeliverySource {
 public:
  HistoryDeliverySource(std::unique_ptr<history::Store> store, forward::LocalForwarder::Options forwarding);

  // The endpoints' secrets that sign replays again; none: replays keep
  // their recorded signatures.
  void setSecrets(std::function<std::shared_ptr<const signature::Secrets>()> secrets) { secrets_ = std::move(secrets); }

  // Rows the recorder has just stored: tells the subscribers, as the list
  // gives them (sizes, not bodies).
  void announce(const std::vector<history::Record>& rows);

  Result<std::vector<inspect::DeliveryRecord>> list(const inspect::DeliveryFilter& filter, std::size_t limit,
                                                    std::optional<std::int64_t> before) override;
  Result<inspect::DeliveryRecord> get(std::int64_t id) override;
  Result<inspect::DeliveryRecord> replay(std::int64_t id, const inspect::ReplayOverrides& overrides) override;
  Result<void> clear() override;
  std::unique_ptr<inspect::Subscription> subscribe(Listener listener) override;
  // Deliveries the history could not keep (a full disk, a held lock that
  // outlasted the queue), for the page's status.
  Result<std::int64_t> notRecorded();
  Result<void> deliverNow(std::int64_t id) override;

  // What "deliver now" does with a row's delivery ID (with
  // --wait-for-server); false when it is not held. Set before the page starts.
  void setDeliverNow(std::function<bool(const std::string&)> deliverNow) { deliverNow_ = std::move(deliverNow); }

 private:
  class Unsubscriber;

  std::mutex storeMutex_;  // one connection, one user at a time
  std::unique_ptr<history::Store> store_;
  forward::LocalForwarder::Options forwarding_;
  std::function<std::shared_ptr<const signature::Secrets>()> secrets_;
  std::mutex listenersMutex_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
  std::function<bool(const std::string&)> deliverNow_;
};

}  // namespace zv::daemon
