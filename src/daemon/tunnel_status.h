#pragma once
// The page's view of the running tunnel: an observer of the tunnel's
// deliveries and state that keeps the page's LiveStatus up to date
// (connected, reconnecting, the deliveries in flight and their ends).

#include <map>
#include <mutex>
#include <string>

#include "inspect/live_status.h"
#include "tunnel/delivery_observer.h"

namespace zv::daemon {

class PageStatusFeed final : public tunnel::DeliveryObserver {
 public:
  explicit PageStatusFeed(inspect::LiveStatus& status) : status_(status) {}
  void deliveryReceived(const tunnel::ReceivedDelivery& d) override;
  void deliveryFinished(tunnel::FinishedDelivery& d) override;
  void tunnelStateChanged(const tunnel::TunnelState& s) override;

 private:
  inspect::LiveStatus& status_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> keys_;  // delivery ID -> the page's key
};

}  // namespace zv::daemon
