#include "inspect/record_json.h"

#include "base/base64.h"
#include "base/secret_names.h"
#include "inspect/secret_headers.h"

namespace zv::inspect {

namespace {

// Pairs in an array keep the order and repeated names, which an object would lose.
ordered_json headersJSON(const HeaderList& headers) {
  ordered_json out = ordered_json::array();
  for (const auto& [name, value] : redactHeaders(headers)) out.push_back(ordered_json::array({name, value}));
  return out;
}

}  // namespace

ordered_json summaryJSON(const DeliveryRecord& r) {
  ordered_json j;
  j["id"] = r.id;
  j["delivery_id"] = r.deliveryId;
  j["event_id"] = r.eventId;
  j["endpoint"] = r.endpoint;
  j["endpoint_id"] = r.endpointId;
  j["rule"] = r.rule;
  j["received_ms"] = r.receivedMs;
  j["method"] = r.method;
  j["path"] = redactQuery(r.path);
  j["target"] = r.targetUrl;
  j["status"] = r.status;
  j["duration_ms"] = r.durationMs;
  j["error"] = r.error;
  j["replay"] = r.replay;
  j["replay_of"] = r.replayOf ? ordered_json(*r.replayOf) : ordered_json(nullptr);
  j["hold"] = r.hold.empty() ? ordered_json(nullptr) : ordered_json(r.hold);
  j["redelivery_of"] = r.redeliveryOf ? ordered_json(*r.redeliveryOf) : ordered_json(nullptr);
  j["request_size"] = r.requestBodySize;
  j["response_size"] = r.responseBodySize;
  if (r.signature.verdict.empty()) {
    j["signature"] = nullptr;
  } else {
    ordered_json sig;
    sig["verdict"] = r.signature.verdict;
    sig["scheme"] = r.signature.scheme;
    sig["message"] = r.signature.message;
    j["signature"] = std::move(sig);
  }
  if (!r.resigned.empty()) j["resigned"] = r.resigned;
  if (!r.signingWarning.empty()) j["signing_warning"] = r.signingWarning;
  return j;
}

ordered_json detailJSON(const DeliveryRecord& r) {
  ordered_json j = summaryJSON(r);
  j["request_headers"] = headersJSON(r.requestHeaders);
  // Bodies can hold arbitrary bytes, while JSON strings must be valid Unicode.
  j["request_body_base64"] = base64Encode(r.requestBody);
  j["request_truncated"] = r.requestTruncated;
  j["response_headers"] = headersJSON(r.responseHeaders);
  j["response_body_base64"] = base64Encode(r.responseBody);
  j["response_truncated"] = r.responseTruncated;
  return j;
}

}  // namespace zv::inspect
