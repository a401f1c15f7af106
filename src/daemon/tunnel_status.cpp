/*
 * Translates tunnel events into calls on the page's status object. A delivery's arrival yields a
 * key, kept under its delivery ID until its end looks it up and settles the page's entry. The
 * mutex guards only that map and is not held during calls to the status object.
 */
#include "daemon/tunnel_status.h"

#include <chrono>

namespace zv::daemon {

void PageStatusFeed::deliveryReceived(const tunnel::ReceivedDelivery& d) {
  inspect::PendingDelivery p;
  p.method = std::string(d.method);
  p.path = std::string(d.path);
  p.endpoint = std::string(d.endpointName.empty() ? d.endpointID : d.endpointName);
  p.target = std::string(d.target);
  p.receivedMs = d.receivedAtMs;
  const auto key = status_.received(std::move(p));
  std::lock_guard lock(mutex_);
  keys_[std::string(d.deliveryID)] = key;
}

void PageStatusFeed::deliveryFinished(tunnel::FinishedDelivery& d) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(d.deliveryID);
    // An end with no recorded arrival is ignored. As the key is erased below, a second end for the
    // same ID also stops here.
    if (it == keys_.end()) return;
    key = it->second;
    keys_.erase(it);
  }
  inspect::SettledDelivery s;
  s.key = key;
  s.deliveryId = std::string(d.deliveryID);
  s.status = d.result.status;
  s.durationMs = static_cast<double>(d.result.duration.count());
  s.error = d.result.error;
  status_.settled(std::move(s));
}

void PageStatusFeed::tunnelStateChanged(const tunnel::TunnelState& s) {
  using Phase = tunnel::TunnelState::Phase;
  switch (s.phase) {
    case Phase::connecting: status_.connecting(); break;
    case Phase::connected: status_.connected(s.name); break;
    case Phase::reconnecting:
      // The page takes the delay in milliseconds.
      status_.reconnecting(s.lastError, std::chrono::duration_cast<std::chrono::milliseconds>(s.retryIn));
      break;
    case Phase::stopped: status_.stopped(); break;
  }
}

}  // namespace zv::daemon
