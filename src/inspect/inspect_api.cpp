#include "inspect/inspect_api.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.h"
#include "inspect/page_document.h"
#include "inspect/random_token.h"
#include "inspect/record_json.h"
#include "inspect/live_status.h"
#include "inspect/replay_request.h"
#include "inspect/secret_headers.h"

namespace zv::inspect {

namespace {

constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 1000;
constexpr std::string_view kApiPolicy = "default-src 'none'; frame-ancestors 'none'";

ApiResponse withHeaders(int status, std::string contentType, std::string body, std::string_view policy) {
  ApiResponse res;
  res.status = status;
  res.headers = {{"Content-Type", std::move(contentType)},
                 {"Content-Security-Policy", std::string(policy)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"},
                 {"X-Frame-Options", "DENY"}};
  res.body = std::move(body);
  return res;
}

ApiResponse jsonResponse(int status, const ordered_json& value) {
  return withHeaders(status, "application/json; charset=utf-8", toJSON(value), kApiPolicy);
}

// The whole text must be a positive number: "12" gives 12, while "", "12a", "0" and values too
// large for 64 bits give nullopt. It serves for row numbers and for the limit parameter alike.
std::optional<std::int64_t> parseId(std::string_view text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// "/api/deliveries/12/replay" -> {"api", "deliveries", "12", "replay"}
std::vector<std::string> segments(const boost::urls::url_view& url) {
  std::vector<std::string> out;
  for (auto s : url.segments()) out.emplace_back(s);
  // A trailing slash leaves an empty last segment; dropping it makes "/api/deliveries/" the same
  // route as "/api/deliveries".
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The page for a request without the secret: how to open the inspector,
// nothing more.
ApiResponse locked(int status) {
  return withHeaders(status, "text/html; charset=utf-8", std::string(lockedPage()),
                     "default-src 'none'; frame-ancestors 'none'");
}

}  // namespace

std::optional<std::string> ApiResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

ApiResponse errorResponse(int status, std::string_view text) {
  ordered_json j;
  j["error"] = std::string(text);
  return jsonResponse(status, j);
}

InspectApi::InspectApi(DeliverySource& source, GuardConfig guard, StatusSource* status,
                       std::function<void()> onCleared)
    : source_(source), guard_(std::move(guard)), status_(status), onCleared_(std::move(onCleared)) {}

ApiOutcome InspectApi::handle(const ApiRequest& req) const {
  if (!req.host || !hostAllowed(guard_, *req.host))
    return errorResponse(403, "this server answers only to its loopback address");
  auto parsed = boost::urls::parse_origin_form(req.target);
  if (!parsed) return errorResponse(400, "malformed request target");
  const auto parts = segments(*parsed);
  const bool get = req.method == "GET";
  const GuardInput in{req.method, req.host, req.origin, req.authorization, req.cookie};
  const Credential credential = presentedCredential(guard_, in);
  const bool front = parts.empty() || (parts.size() == 1 && parts[0] == "index.html");

  if (front && get) {
    // The address `zendrova inspect --open` gives: the secret becomes the
    // cookie and leaves the address bar (and the browser's history).
    if (auto given = parsed->params().find(kSecretParam); given != parsed->params().end()) {
      if (!(*given).has_value || !sameSecret((*given).value, guard_.secret)) return locked(403);
      ApiResponse res = withHeaders(303, "text/plain; charset=utf-8", "", kApiPolicy);
      res.headers.emplace_back("Location", "/");
      res.headers.emplace_back("Set-Cookie", std::string(kSecretCookie) + "=" + guard_.secret +
                                                 "; HttpOnly; SameSite=Strict; Path=/");
      return res;
    }
    if (credential == Credential::none) return locked(200);
    return page();
  }
  if (credential == Credential::none) {
    if (front || parts.empty() || parts[0] != "api") return locked(401);
    return errorResponse(401, "the inspector's secret is missing or wrong; run 'zendrova inspect --open'");
  }
  if (!get && req.method != "HEAD") {
    if (auto why = refuseChange(in, credential)) return errorResponse(403, *why);
  }
  if (front) return errorResponse(405, "method not allowed");
  if (parts.size() < 2 || parts[0] != "api") return errorResponse(404, "not found");
  if (parts[1] == "status" && parts.size() == 2) {
    if (!get) return errorResponse(405, "method not allowed");
    return status();
  }
  if (parts[1] == "events" && parts.size() == 2) {
    if (!get) return errorResponse(405, "method not allowed");
    ApiResponse head = withHeaders(200, "text/event-stream; charset=utf-8", "", kApiPolicy);
    return OpenEventStream{std::move(head)};
  }
  if (parts[1] != "deliveries") return errorResponse(404, "not found");
  if (parts.size() == 2) {
    if (get) return listDeliveries(req);
    if (req.method == "DELETE") return clearDeliveries();
    return errorResponse(405, "method not allowed");
  }
  const auto id = parseId(parts[2]);
  if (!id) return errorResponse(404, "no such delivery");
  if (parts.size() == 3) {
    if (!get) return errorResponse(405, "method not allowed");
    return getDelivery(*id);
  }
  if (parts.size() == 4 && parts[3] == "replay") {
    if (req.method != "POST") return errorResponse(405, "method not allowed");
    return DeferredResponse{[this, id = *id, body = req.body] { return replayDelivery(id, body); }};
  }
  if (parts.size() == 4 && parts[3] == "deliver-now") {
    if (req.method != "POST") return errorResponse(405, "method not allowed");
    auto started = source_.deliverNow(*id);
    if (!started) return errorResponse(started.error().isNotExist() ? 404 : 500, started.error().message());
    return jsonResponse(202, ordered_json::object());
  }
  return errorResponse(404, "not found");
}

ApiResponse InspectApi::page() const {
  const std::string nonce = newNonce();
  return withHeaders(200, "text/html; charset=utf-8", pageDocument(nonce), pagePolicy(nonce));
}

ApiResponse InspectApi::status() const {
  TunnelStatus s;
  if (status_ != nullptr) s = status_->status();
  const std::int64_t now = unixMsNow();
  ordered_json j = statusJSON(s, now);
  // Rows another process adds (a replay from a terminal) are found by the
  // page through this number.
  auto newest = source_.list({}, 1, std::nullopt);
  j["newest_id"] = newest && !newest->empty() ? newest->front().id : 0;
  ordered_json pending = ordered_json::array();
  if (status_ != nullptr)
    for (const auto& p : status_->pending()) pending.push_back(pendingJSON(p));
  j["pending"] = std::move(pending);
  return jsonResponse(200, j);
}

ApiResponse InspectApi::listDeliveries(const ApiRequest& req) const {
  // The result is used without a check because handle has already parsed the same target
  // successfully. Call this only from there.
  auto url = boost::urls::parse_origin_form(req.target);
  DeliveryFilter filter;
  std::size_t limit = kDefaultLimit;
  std::optional<std::int64_t> before;
  for (auto param : url->params()) {
    const std::string value = param.has_value ? std::string(param.value) : std::string();
    if (param.key == "limit") {
      auto n = parseId(value);
      if (!n) return errorResponse(400, "limit must be a positive number");
      // Larger values are lowered, not refused: limit=5000 gives 1000 rows at most.
      limit = std::min<std::size_t>(static_cast<std::size_t>(*n), kMaxLimit);
    } else if (param.key == "before") {
      before = parseId(value);
      if (!before) return errorResponse(400, "before must be a delivery number");
    } else if (param.key == "status") {
      filter.status = value;
    } else if (param.key == "endpoint") {
      filter.endpoint = value;
    } else if (param.key == "method") {
      filter.method = value;
    } else if (param.key == "path") {
      filter.path = value;
    } else if (param.key == "q") {
      filter.text = value;
    }
  }
  // Checked after the loop, once the last status parameter has been taken, and before the source
  // is asked, so an unknown class is the client's error (400) and not an empty list.
  if (auto valid = validateFilter(filter); !valid) return errorResponse(400, valid.error().message());
  auto rows = source_.list(filter, limit, before);
  if (!rows) return errorResponse(500, rows.error().message());
  ordered_json list = ordered_json::array();
  for (const auto& r : *rows) list.push_back(summaryJSON(r));
  ordered_json out;
  out["deliveries"] = std::move(list);
  // A full page may have more rows behind it. With limit 100 and rows 120 down to 21, next_before
  // is 21, which the client sends as before to get rows below it. When the history ends exactly
  // there, the next page is empty and returns null.
  out["next_before"] = rows->size() == limit && !rows->empty() ? ordered_json(rows->back().id) : ordered_json(nullptr);
  return jsonResponse(200, out);
}

ApiResponse InspectApi::getDelivery(std::int64_t id) const {
  auto row = source_.get(id);
  if (!row) return errorResponse(row.error().isNotExist() ? 404 : 500, row.error().message());
  return jsonResponse(200, detailJSON(*row));
}

ApiResponse InspectApi::replayDelivery(std::int64_t id, const std::string& body) const {
  auto overrides = parseReplayRequest(body);
  if (!overrides) return errorResponse(400, overrides.error().message());
  auto original = source_.get(id);
  if (!original) return errorResponse(original.error().isNotExist() ? 404 : 500, original.error().message());
  // A cut body sent as if whole would test the receiver with a request that
  // never happened: only when asked for, or with a body of the page's own.
  if (original->requestTruncated && !overrides->body && !overrides->force) {
    return errorResponse(409, "the recorded body was stored cut (" + std::to_string(original->requestBody.size()) +
                                  " of " + std::to_string(original->requestBodySize) +
                                  " bytes); send it anyway with force, or give the whole body");
  }
  if (overrides->headers) overrides->headers = restoreRedacted(*overrides->headers, original->requestHeaders);
  auto row = source_.replay(id, *overrides);
  if (!row) {
    const Error& e = row.error();
    return errorResponse(e.isNotExist() ? 404 : e.is(Error::Kind::Usage) ? 409 : 502, e.message());
  }
  return jsonResponse(200, detailJSON(*row));
}

ApiResponse InspectApi::clearDeliveries() const {
  if (auto r = source_.clear(); !r) return errorResponse(500, r.error().message());
  // Runs after a successful clear only, so listeners are not told of a clearing that failed.
  if (onCleared_) onCleared_();
  return jsonResponse(200, ordered_json::object());
}

}  // namespace zv::inspect
