#include "daemon/tunnel_status.h"

#include <chrono>

namespace zv::daemon {

void StatusEmitter::Emit(const tunnel::Event& e) {
  namespace kinds = tunnel::kinds;
  if (e.Kind == kinds::connected) {
    status_.connected(e.Name);
  } else if (e.Kind == kinds::disconnected) {
    status_.reconnecting(e.Err ? e.Err->message() : std::string(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(e.RetryIn));
  } else if (e.Kind == kinds::received) {
    inspect::PendingDelivery p;
    p.method = e.Method;
    p.path = e.Path;
    p.endpoint = e.EndpointName.empty() ? e.EndpointID : e.EndpointName;
    p.target = e.Target;
    p.receivedMs = inspect::unixMsNow();
    const auto key = status_.received(std::move(p));
    std::lock_guard lock(mutex_);
    inFlight_[{e.EventID, e.Method, e.Path}].push_back(key);
  }
  inner_.Emit(e);
}

void StatusEmitter::Finished(tunnel::FinishedDelivery& d) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = inFlight_.find({d.event.EventID, d.event.Method, d.event.Path});
    if (it != inFlight_.end()) {
      key = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) inFlight_.erase(it);
    }
  }
  if (key != 0) {
    inspect::SettledDelivery s;
    s.key = key;
    s.deliveryId = std::string(d.deliveryID);
    s.status = d.result.status;
    s.durationMs = static_cast<double>(d.result.duration.count());
    s.error = d.result.error;
    status_.settled(std::move(s));
  }
  inner_.Finished(d);
}

}  // namespace zv::daemon
