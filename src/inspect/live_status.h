#pragma once
// The daemon's status as it changes, safe to update and read from any
// thread: the tunnel's state, the deliveries in flight, the last
// delivery's time and the history's drop count.

#include <map>
#include <memory>
#include <mutex>

#include "inspect/status_source.h"

namespace zv::inspect {

class LiveStatus final : public StatusSource {
 public:
  LiveStatus();

  void connecting();
  void connected(std::string name);
  void reconnecting(std::string error, std::chrono::milliseconds retryIn);
  void stopped();
  // A delivery came in: its key, to settle it with.
  std::uint64_t received(PendingDelivery delivery);
  void settled(SettledDelivery delivery);
  // Where the history's drop count is read (may be empty).
  void countDropsWith(std::function<std::uint64_t()> drops);
  // Where the deliveries waiting for their server and the held ones are counted (may be empty).
  void countHeldWith(std::function<std::pair<std::int64_t, std::int64_t>()> waitingAndHeld);

  TunnelStatus status() const override;
  std::vector<PendingDelivery> pending() const override;
  std::unique_ptr<Subscription> watchPending(PendingListener listener) override;

 private:
  class Watch;
  void tell(const PendingChange& change);

  mutable std::mutex mutex_;
  TunnelStatus status_;
  std::map<std::uint64_t, PendingDelivery> pending_;
  std::uint64_t nextKey_ = 1;
  std::function<std::uint64_t()> drops_;
  std::function<std::pair<std::int64_t, std::int64_t>()> held_;
  // Replaced whole when a watch comes or goes, so that telling them (twice
  // per delivery) takes a reference, not a copy of each.
  using Listeners = std::map<int, PendingListener>;
  std::shared_ptr<const Listeners> listeners_ = std::make_shared<const Listeners>();
  int nextListener_ = 0;
};

std::int64_t unixMsNow();

}  // namespace zv::inspect
