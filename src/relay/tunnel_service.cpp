/*
 * Handles the daemon's side of the tunnel protocol without touching the socket. acceptDaemon()
 * turns the first message into an identity, a session key and a reply; after that,
 * onDaemonMessage() checks each message against the link's session key and passes delivery answers
 * on to the hub.
 */
#include "relay/tunnel_service.h"

#include "base/base64.h"
#include "base/text.h"
#include "wire/protocol.h"
#include "wire/signing.h"
#include "relay/http_types.h"
#include "relay/log.h"
#include "relay/random_id.h"

namespace zv::relay {

namespace {

std::string errorFrame(std::string_view code, std::string_view message) {
  return wire::frameMessage(ordered_json{{"type", "error"}, {"code", code}, {"message", message}});
}

Result<void> onDeliverResp(const json& doc, TunnelLink& link, TunnelHub& hub) {
  std::string deliveryID;
  DeliveryResult result;
  FieldReader reader(doc, "deliver_resp");
  reader.text("delivery_id", deliveryID)
      .integer("status_code", result.statusCode)
      .textMap("headers", result.headers)
      .text("body", result.body)
      .integer("duration_ms", result.durationMs)
      .text("error", result.error);
  if (auto ok = reader.finish(); !ok) return failWrap("malformed deliver_resp", ok.error());
  // Zero is allowed, and 999 is the highest status accepted.
  if (result.statusCode < 0 || result.statusCode > 999) return fail("malformed deliver_resp: status_code out of range");
  // Not an error: the delivery may have been cancelled before its answer came, and the connection
  // should survive that.
  if (!hub.complete(&link, deliveryID, std::move(result))) {
    logLine("daemon " + link.daemonID() + " answered unknown delivery " + goQuote(deliveryID) + "; ignored");
  }
  return {};
}

}  // namespace

// On refusal the error value is a complete frame for the daemon, not a text for the log.
std::expected<DaemonHello, std::string> acceptDaemon(std::string_view raw, const std::string& daemonName,
                                                     const std::string& hostname, AuthService& auth, Store& store) {
  auto doc = parseJSON(raw);
  std::string type, token, daemonID;
  if (!doc || !FieldReader(*doc, "auth").text("type", type).text("token", token).text("daemon_id", daemonID).ok() ||
      type != "auth") {
    return std::unexpected(errorFrame("bad_request", "the first message must be auth"));
  }
  auto claims = auth.authenticate(token);
  if (!claims) {
    // A store failure is logged here, while the daemon gets the same reply as for a bad token.
    if (claims.error().storeFailed) logLine("tunnel auth: " + claims.error().message);
    return std::unexpected(errorFrame("auth_failed", "invalid or expired token"));
  }
  // A daemon keeps the identity it was given, as long as this relay gave it.
  auto known = daemonID.empty() ? Result<bool>(false) : store.daemonKnown(daemonID);
  // An empty ID, an ID this store does not know and a failed lookup all lead to a new ID. Failing
  // to save it is only logged, and the daemon is still accepted.
  if (!known || !*known) daemonID = newID();
  if (auto saved = store.rememberDaemon(daemonID, daemonName, hostname); !saved) logLine(saved.error().message());

  DaemonHello hello;
  hello.daemonID = daemonID;
  // Each accepted connection gets its own key. The raw bytes stay in hello, while the JSON reply
  // carries them as base64.
  hello.sessionKey = randomBytes(32);
  hello.reply = wire::frameMessage(ordered_json{
      {"type", "auth_ok"}, {"daemon_id", daemonID}, {"session_key", base64Encode(hello.sessionKey)}});
  return hello;
}

// Splits the "endpoints" parameter at commas and drops empty items: "a,,b" gives "a" and "b".
// Without the parameter the list is empty, which TunnelLink::serves() takes as every endpoint.
std::vector<std::string> endpointSelection(std::string_view query) {
  std::vector<std::string> out;
  auto params = queryParameters(query);
  auto it = params.find("endpoints");
  if (it == params.end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Signs the message before framing it; if signing fails, no frame is returned.
Result<std::string> pingFrame(const std::string& sessionKey) {
  wire::keyValueMessage msg{{"type", "ping"}, {"ping_id", newID()}};
  if (auto signedOK = wire::signMessage(msg, sessionKey); !signedOK) return fail(signedOK.error());
  return wire::frameMessage(msg);
}

Result<void> onDaemonMessage(std::string_view raw, TunnelLink& link, TunnelHub& hub) {
  auto doc = parseJSON(raw);
  if (!doc || !doc->is_object()) return fail("the message is not a JSON object");
  auto base = wire::decodeBaseMessage(*doc);
  if (!base) return fail(base.error());
  // The signature is checked over the raw text, not the parsed document, and before the message
  // has any effect on the hub.
  if (!wire::verifyIncomingMessage(raw, link.sessionKey())) {
    return fail("message " + goQuote(base->Type) + " has a missing or invalid signature");
  }
  if (base->Type == "deliver_resp") return onDeliverResp(*doc, link, hub);
  // "heartbeat" and "ping_resp" only show that the daemon is alive.
  return {};
}

}  // namespace zv::relay
