/*
 * Takes a webhook from its sender to a daemon and brings the answer back, in two halves. The first
 * finds the endpoint, records the event and returns either an immediate answer or a signed frame
 * with its link; the caller sends that frame and passes the event and the outcome to the second
 * half, which completes the record and builds the reply. The rate window is the state shared
 * between requests and has its own mutex.
 */
#include "relay/entrance.h"

#include <set>

#include "base/base64.h"
#include "base/headers.h"
#include "base/text.h"
#include "base/time.h"
#include "wire/protocol.h"
#include "wire/signing.h"
#include "relay/log.h"
#include "relay/random_id.h"

namespace zv::relay {

namespace {

constexpr std::string_view kPrefix = "/hooks/";

// Headers that describe one hop or the framing, not the webhook.
bool hopHeader(const std::string& lowerName) {
  static const std::set<std::string> names{"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                           "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
                                           "host", "content-length"};
  // Lowered here, so callers may pass names in any case.
  return names.contains(asciiLower(lowerName));
}

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Must hold before accept is called, since accept cuts the prefix off without looking at it.
bool Entrance::owns(const std::string& path) { return path.starts_with(kPrefix); }

// Counts per endpoint in whole clock seconds. With a limit of 5, the sixth call within one second
// returns true, and the first call of the next second starts again from 1. Refused calls count as
// well.
bool Entrance::overRateLimit(const EndpointRecord& endpoint) {
  if (endpoint.RateLimitPerSec <= 0) return false;
  std::lock_guard lock(m_);
  // An endpoint not seen before starts as a zero pair, which the comparison below resets to the
  // current second.
  auto& [second, count] = window_[endpoint.ID];
  const std::int64_t now = unixNow();
  if (second != now) {
    second = now;
    count = 0;
  }
  return ++count > endpoint.RateLimitPerSec;
}

// The flag tells whether the event is already in the store: false inserts it, true completes it. A
// failure is only logged, so the sender's answer does not depend on it.
void Entrance::record(const EventRecord& event, bool added) {
  auto saved = added ? store_.finishEvent(event) : store_.addEvent(event);
  if (!saved) logLine("event " + event.ID + ": " + saved.error().message());
}

std::variant<HttpResponse, Forward> Entrance::accept(const HttpRequest& request, const std::string& publicBase) {
  const std::string path = request.path();
  // For the path /hooks/github/push with query x=1, the slug becomes "github", the rest "/push"
  // and the recorded path "/push?x=1". Without a further slash the rest stays "/".
  std::string slug = path.substr(kPrefix.size());
  std::string rest = "/";
  if (auto slash = slug.find('/'); slash != std::string::npos) {
    rest = slug.substr(slash);
    slug.resize(slash);
  }
  auto endpoint = store_.findEndpoint(slug);
  if (!endpoint) {
    logLine(endpoint.error().message());
    return jsonError(500, "internal", "the relay's store failed; see its log");
  }
  // Whatever the lookup returned, only a record whose slug is exactly the requested text counts.
  if (slug.empty() || !*endpoint || (*endpoint)->Slug != slug) {
    return jsonError(404, "endpoint_not_found", "no endpoint with slug " + goQuote(slug));
  }
  const EndpointRecord& ep = **endpoint;
  if (!ep.IsActive) return jsonError(404, "endpoint_inactive", "the endpoint " + goQuote(slug) + " is not active");

  // Filled in before the rate and daemon checks, so that webhooks turned away there are recorded
  // too, with their reason as status.
  EventRecord event;
  event.ID = newID();
  event.EndpointID = ep.ID;
  event.Status = "received";
  event.SourceIP = request.remoteAddress;
  event.ContentType = request.header("content-type");
  event.IdempotencyKey = request.header("idempotency-key");
  event.CreatedAt = formatRFC3339UTC(std::chrono::system_clock::now());
  event.Method = request.method;
  const std::string query = request.query();
  event.Path = query.empty() ? rest : rest + "?" + query;
  for (const auto& [name, value] : request.headers) {
    if (!hopHeader(name)) event.RequestHeaders[canonicalHeaderKey(name)] = value;
  }
  event.RequestBody = request.body;

  if (overRateLimit(ep)) {
    event.Status = "rate_limited";
    record(event, false);
    HttpResponse r = jsonError(429, "rate_limited",
                               "the endpoint " + goQuote(slug) + " takes at most " +
                                   std::to_string(ep.RateLimitPerSec) + " webhooks per second");
    // The window lasts one second, so a retry after that meets a new count.
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  auto link = hub_.pick(ep);
  if (!link) {
    event.Status = "failed";
    event.Error = "no daemon connected";
    record(event, false);
    return jsonError(503, "no_daemon", "no daemon is connected for the endpoint " + goQuote(slug));
  }
  // Stored as "received" before anything is sent; the later outcome completes this same event.
  record(event, false);

  Forward fwd;
  fwd.link = link;
  fwd.deliveryID = newID();
  // The body is base64 because a webhook may carry any bytes, while JSON text must be valid
  // Unicode.
  wire::keyValueMessage msg{{"type", "deliver"},
                              {"delivery_id", fwd.deliveryID},
                              {"event_id", event.ID},
                              {"endpoint_id", ep.ID},
                              {"endpoint_name", ep.Name},
                              {"rule_name", ""},
                              {"transformed", false},
                              {"method", event.Method},
                              {"url", publicBase + request.target},
                              {"path", event.Path},
                              {"headers", ordered_json(event.RequestHeaders)},
                              {"body", base64Encode(event.RequestBody)}};
  // Signed with the key of the chosen link's session, after all fields are set and before framing,
  // so the frame carries the signature.
  if (auto signedOK = wire::signMessage(msg, link->sessionKey()); !signedOK) {
    event.Status = "failed";
    event.Error = signedOK.error().message();
    record(event, true);
    return jsonError(500, "internal", "the delivery could not be signed; see the relay's log");
  }
  fwd.frame = wire::frameMessage(msg);
  // Moved last, since the message above was built from it.
  fwd.event = std::move(event);
  return fwd;
}

// Separates three outcomes: an HTTP status from the local server, an answer without one, and no
// answer at all. Only the first counts as delivered, even if the status is 500.
HttpResponse Entrance::finish(EventRecord event, const DeliveryResult& result) {
  HttpResponse r;
  if (result.answered && result.statusCode > 0) {
    event.Status = "delivered";
    event.ResponseStatus = result.statusCode;
    event.ResponseHeaders = result.headers;
    event.ResponseBody = result.body;
    r.status = static_cast<int>(result.statusCode);
    for (const auto& [name, value] : result.headers) {
      // The sender does not get hop headers, which belong to the other connection; the event keeps
      // the full set.
      if (!hopHeader(name)) r.headers.emplace_back(name, value);
    }
    r.body = result.body;
  } else if (result.answered) {
    event.Status = "failed";
    event.Error = result.error.empty() ? "the local server did not answer" : result.error;
    r = jsonError(502, "local_server_unreachable", "the local server did not answer: " + event.Error);
  } else {
    event.Status = "failed";
    event.Error = result.error;
    // No answer in time gives 504, a lost daemon 502.
    r = result.timedOut ? jsonError(504, "delivery_timeout", result.error)
                        : jsonError(502, "daemon_disconnected", result.error);
  }
  record(event, true);
  // Reads like "event ID delivered (200)", or "event ID failed: reason" when there is an error.
  logLine("event " + event.ID + " " + event.Status + (event.ResponseStatus > 0 ? " (" + std::to_string(event.ResponseStatus) + ")" : "") +
          (event.Error.empty() ? "" : ": " + event.Error));
  return r;
}

}  // namespace zv::relay
