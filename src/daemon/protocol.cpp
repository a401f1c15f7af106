/*
 * Builds the JSON messages a daemon sends and turns received text into typed structs. Outgoing
 * messages start as an ordered_json or a keyValueMessage and become wire text in frameMessage;
 * handlePing signs its keyValueMessage before framing it, since framing yields a plain string.
 * Incoming text goes through parseWith, which parses it and hands the document to one decoder.
 * Failures come back as Result errors, and the functions share no state.
 */
#include "daemon/protocol.h"

namespace zv::daemon {

ordered_json authMessageJSON(const authMessage& msg) {
  ordered_json j;
  j["type"] = msg.Type;
  j["token"] = msg.Token;
  // An empty id leaves the key out altogether instead of sending an empty string.
  if (!msg.DaemonID.empty()) j["daemon_id"] = msg.DaemonID;
  j["system_info"] = systemInfoJSON(msg.SystemInfo);
  return j;
}

keyValueMessage heartbeatMessage() { return {{"type", "heartbeat"}}; }

keyValueMessage deliverRespMessage(std::string_view deliveryID, std::int64_t statusCode,
                                   const std::optional<std::map<std::string, std::string>>& headers,
                                   std::string_view body, std::int64_t durationMs, std::string_view error) {
  keyValueMessage m;
  m["type"] = "deliver_resp";
  m["delivery_id"] = deliveryID;
  m["status_code"] = statusCode;
  if (headers) {
    // Iterating the std::map gives the header names in ascending order.
    ordered_json h = ordered_json::object();
    // h starts as an empty object, so a map that is present but empty is sent as {}; a
    // default-constructed h would stay null and look like absent headers.
    for (const auto& [name, value] : *headers) h[name] = value;
    m["headers"] = std::move(h);
  } else {
    // The key is kept even without headers, with null as its value.
    m["headers"] = nullptr;
  }
  m["body"] = body;
  m["duration_ms"] = durationMs;
  // Unlike body, which is sent even when empty, error appears only when there is text for it.
  if (!error.empty()) m["error"] = error;
  return m;
}

keyValueMessage pingRespMessage(std::string_view pingID, const SystemInfo& info) {
  return {{"type", "ping_resp"}, {"ping_id", pingID}, {"system_info", systemInfoJSON(info)}};
}

std::string frameMessage(const ordered_json& msg) { return toJSON(msg) + "\n"; }

std::string frameMessage(const keyValueMessage& msg) {
  ordered_json j = ordered_json::object();
  // Copying into an ordered_json keeps the map's iteration order and selects the other overload,
  // which adds the newline.
  for (const auto& [key, value] : msg) j[key] = value;
  return frameMessage(j);
}

namespace {

// The return type is whatever the decoder returns, so decodePingMessage makes this a
// Result<pingMessage>. Text that does not parse returns the parser's error and the decoder is not
// run.
template <class Decode>
auto parseWith(std::string_view raw, Decode decode) -> decltype(decode(json())) {
  auto doc = parseJSON(raw);
  if (!doc) return std::unexpected(doc.error());
  return decode(*doc);
}

}  // namespace

Result<baseMessage> decodeBaseMessage(const json& doc) {
  baseMessage m;
  auto read = FieldReader(doc, "baseMessage").text("type", m.Type).finish();
  // The reader fills m field by field; on an error m is dropped, so callers never see a
  // half-filled message. The other decoders work the same way.
  if (!read) return fail(read.error());
  return m;
}

Result<authOKMessage> decodeAuthOKMessage(const json& doc) {
  authOKMessage m;
  auto read = FieldReader(doc, "authOKMessage")
                  .text("type", m.Type)
                  .text("daemon_id", m.DaemonID)
                  .text("session_key", m.SessionKey)
                  .finish();
  if (!read) return fail(read.error());
  return m;
}

Result<errorMessage> decodeErrorMessage(const json& doc) {
  errorMessage m;
  auto read =
      FieldReader(doc, "errorMessage").text("type", m.Type).text("code", m.Code).text("message", m.Message).finish();
  if (!read) return fail(read.error());
  return m;
}

Result<deliverPayload> decodeDeliverPayload(const json& doc) {
  deliverPayload m;
  auto read = FieldReader(doc, "deliverPayload")
                  .text("type", m.Type)
                  .text("delivery_id", m.DeliveryID)
                  .text("event_id", m.EventID)
                  .text("endpoint_id", m.EndpointID)
                  .text("endpoint_name", m.EndpointName)
                  .text("rule_name", m.RuleName)
                  .boolean("transformed", m.Transformed)
                  .text("method", m.Method)
                  .text("url", m.URL)
                  .text("path", m.Path)
                  .textMap("headers", m.Headers)
                  .text("body", m.Body)
                  .finish();
  if (!read) return fail(read.error());
  return m;
}

Result<pingMessage> decodePingMessage(const json& doc) {
  pingMessage m;
  // An empty ping_id is left to the caller: handlePing ignores such a ping.
  auto read = FieldReader(doc, "pingMessage").text("type", m.Type).text("ping_id", m.PingID).finish();
  if (!read) return fail(read.error());
  return m;
}

// Each of these parses the whole text again; a caller that already holds the document can use the
// matching decode function directly.
Result<baseMessage> parseBaseMessage(std::string_view raw) { return parseWith(raw, decodeBaseMessage); }
Result<authOKMessage> parseAuthOKMessage(std::string_view raw) { return parseWith(raw, decodeAuthOKMessage); }
Result<errorMessage> parseErrorMessage(std::string_view raw) { return parseWith(raw, decodeErrorMessage); }
Result<deliverPayload> parseDeliverPayload(std::string_view raw) { return parseWith(raw, decodeDeliverPayload); }
Result<pingMessage> parsePingMessage(std::string_view raw) { return parseWith(raw, decodePingMessage); }

}  // namespace zv::daemon
