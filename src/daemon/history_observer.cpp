#include "daemon/history_observer.h"

namespace zv::daemon {

history::Record recordOf(tunnel::FinishedDelivery& d) {
  using Outcome = forward::ForwardResult::Outcome;
  const tunnel::Event& e = d.event;
  forward::ForwardResult& r = d.result;
  history::Record rec;
  rec.deliveryID = std::string(d.deliveryID);
  rec.eventID = e.EventID;
  rec.endpointID = e.EndpointID;
  rec.endpointName = e.EndpointName;
  rec.relayRule = e.RuleName;
  rec.localRule = std::string(d.localRule);
  rec.receivedAtMs = d.receivedAtMs;
  rec.method = e.Method;
  rec.path = e.Path;
  rec.target = e.Target;
  rec.url = r.url;
  // Nothing went out when the request could not be built: keep the
  // webhook's own headers, so that a replay elsewhere has them.
  rec.requestHeaders = r.url.empty() ? std::move(r.request.headers) : std::move(r.sentHeaders);
  rec.requestBody = history::storedBody(std::move(r.request.body));
  if (r.outcome == Outcome::response) {
    rec.status = r.status;
    rec.responseHeaders = std::move(r.headers);
    rec.responseBody = history::storedBody(std::move(r.body));
  }
  rec.durationMs = r.duration.count();
  rec.error = r.error;
  return rec;
}

}  // namespace zv::daemon
