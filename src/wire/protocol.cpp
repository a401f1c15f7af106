/*
 * Turns outgoing tunnel messages into wire text and incoming text into records. Most writers
 * return a JSON value or a key/value map that frameMessage makes into a line, so a signature has
 * to be in the map before that call. A "deliver_resp" skips the JSON value: its fields go straight
 * into one string, with the signing envelope passed in. On the way in, raw text is parsed, then a
 * decode function copies the fields into a record, while "deliver" goes through IncomingMessage.
 * The functions share no state.
 */
#include "wire/protocol.h"

#include "base/json_string.h"
#include "wire/incoming_message.h"

namespace zv::wire {

ordered_json authMessageJSON(const authMessage& msg) {
  ordered_json j;
  j["type"] = msg.Type;
  j["token"] = msg.Token;
  if (!msg.DaemonID.empty()) j["daemon_id"] = msg.DaemonID;
  j["system_info"] = systemInfoJSON(msg.SystemInfo);
  return j;
}

keyValueMessage heartbeatMessage() { return {{"type", "heartbeat"}}; }

// The key order is fixed by the order of the appends, so a new key must be put in at its sorted
// place. The envelope must have been made for the type "deliver_resp", because the signature
// covers the type and the text written here is constant.
std::string frameDeliverResp(std::string_view deliveryID, std::int64_t statusCode,
                             const std::optional<std::map<std::string, std::string>>& headers,
                             std::string_view body, std::int64_t durationMs, std::string_view error,
                             const signingEnvelope* envelope) {
  // An estimate that saves reallocations, not a limit: a body of 800 bytes, an ID of 40 and no
  // error or headers give 1000, and an eighth more for escapes reserves 1125.
  std::size_t size = body.size() + deliveryID.size() + error.size() + 160;
  if (headers) {
    // Six bytes for the four quotes, the colon and the comma around one header.
    for (const auto& [name, value] : *headers) size += name.size() + value.size() + 6;
  }
  std::string out;
  out.reserve(size + size / 8);
  // The keys in ascending byte order, as the key/value form writes them.
  out += "{\"body\":";
  appendJSONString(out, body);
  out += ",\"delivery_id\":";
  appendJSONString(out, deliveryID);
  out += ",\"duration_ms\":";
  out += std::to_string(durationMs);
  if (!error.empty()) {
    out += ",\"error\":";
    appendJSONString(out, error);
  }
  out += ",\"headers\":";
  // An empty map is written as {}, which stays distinct from null.
  if (headers) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : *headers) {
      if (!first) out += ',';
      first = false;
      appendJSONString(out, name);
      out += ':';
      appendJSONString(out, value);
    }
    out += '}';
  } else {
    out += "null";
  }
  if (envelope) {
    out += ",\"nonce\":";
    appendJSONString(out, envelope->nonce);
    out += ",\"sig\":";
    appendJSONString(out, envelope->sig);
  }
  out += ",\"status_code\":";
  out += std::to_string(statusCode);
  // "ts" sorts after "status_code", so the envelope is written in two places.
  if (envelope) {
    out += ",\"ts\":";
    out += std::to_string(envelope->ts);
  }
  out += ",\"type\":\"deliver_resp\"}\n";
  return out;
}

// The map sorts the keys to "ping_id", "system_info", "type", whatever order they are listed in
// here.
keyValueMessage pingRespMessage(std::string_view pingID, const SystemInfo& info) {
  return {{"type", "ping_resp"}, {"ping_id", pingID}, {"system_info", systemInfoJSON(info)}};
}

std::string frameMessage(const ordered_json& msg) { return toJSON(msg) + "\n"; }

std::string frameMessage(const keyValueMessage& msg) {
  ordered_json j = ordered_json::object();
  // The map is walked in ascending order and ordered_json keeps insertion order, so the sorting
  // survives into the text.
  for (const auto& [key, value] : msg) j[key] = value;
  return frameMessage(j);
}

namespace {

// The decode(json()) in the return type is never run; it only names the type that `decode`
// returns.
template <class Decode>
auto parseWith(std::string_view raw, Decode decode) -> decltype(decode(json())) {
  auto doc = parseJSON(raw);
  if (!doc) return std::unexpected(doc.error());
  return decode(*doc);
}

}  // namespace

Result<baseMessage> decodeBaseMessage(const json& doc) {
  baseMessage m;
  // The chain writes into `m` as it goes, and the outcome is known at finish(); a partly filled
  // record is dropped on failure.
  auto read = FieldReader(doc, "baseMessage").text("type", m.Type).finish();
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

Result<pingMessage> decodePingMessage(const json& doc) {
  pingMessage m;
  auto read = FieldReader(doc, "pingMessage").text("type", m.Type).text("ping_id", m.PingID).finish();
  if (!read) return fail(read.error());
  return m;
}

Result<baseMessage> parseBaseMessage(std::string_view raw) { return parseWith(raw, decodeBaseMessage); }
Result<authOKMessage> parseAuthOKMessage(std::string_view raw) { return parseWith(raw, decodeAuthOKMessage); }
Result<errorMessage> parseErrorMessage(std::string_view raw) { return parseWith(raw, decodeErrorMessage); }
Result<deliverPayload> parseDeliverPayload(std::string_view raw) {
  auto msg = IncomingMessage::parse(raw);
  // Text that is not JSON fails here; a field of the wrong type fails in deliver().
  if (!msg) return fail(msg.error());
  return msg->deliver();
}
Result<pingMessage> parsePingMessage(std::string_view raw) { return parseWith(raw, decodePingMessage); }

}  // namespace zv::wire
