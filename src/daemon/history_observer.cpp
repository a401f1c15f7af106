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
  // Nothing went out when the request could not be made (a bad method,
  // path or header): keep the headers that arrived, and why they could not
  // be sent, so that a replay can say so instead of sending something else.
  const bool unsent = r.url.empty() || !r.unsendable.empty();
  rec.requestHeaders = unsent ? std::move(r.request.headers) : std::move(r.sentHeaders);
  rec.notSendable = std::move(r.unsendable);
  rec.requestBody = history::storedBody(std::move(r.request.body));
  if (r.outcome == Outcome::response) {
    rec.status = r.status;
    rec.responseHeaders = history::headerLinesOf(std::move(r.headers), std::move(r.moreHeaders));
    rec.responseBody = history::storedBody(std::move(r.body));
  }
  rec.durationMs = r.duration.count();
  rec.error = r.error;
  return rec;
}

}  // namespace zv::daemon
