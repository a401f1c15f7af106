#pragma once
// The messages exchanged on the tunnel, in both directions. Records written
// by the client keep their keys in field order; key/value messages keep
// theirs in ascending byte order. Every outgoing message is one compact JSON
// object followed by a line feed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "wire/system_info.h"

namespace zv::wire {

// An outgoing message built key by key ("heartbeat", "deliver_resp",
// "ping_resp"); std::map keeps the keys in ascending byte order, while each
// value keeps its own inner order.
using keyValueMessage = std::map<std::string, ordered_json>;

// Only the "type" of an incoming message, read before anything else.
struct baseMessage {
  std::string Type;
};

struct authMessage {
  std::string Type = "auth";
  std::string Token;
  std::string DaemonID;  // left out when empty
  wire::SystemInfo SystemInfo;
};

struct authOKMessage {
  std::string Type;
  std::string DaemonID;
  std::string SessionKey;  // standard Base64; empty: the connection runs unsigned
};

struct errorMessage {
  std::string Type;
  std::string Code;
  std::string Message;
};

struct deliverPayload {
  std::string Type;
  std::string DeliveryID;
  std::string EventID;
  std::string EndpointID;
  std::string EndpointName;
  std::string RuleName;
  bool Transformed = false;
  std::string Method;
  std::string URL;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string Body;  // standard Base64, or the body text itself
  // Body holds the decoded bytes already (IncomingMessage::deliverDecodingBody).
  bool BodyDecoded = false;
};

struct pingMessage {
  std::string Type;
  std::string PingID;
};

// ---- writing ----
ordered_json authMessageJSON(const authMessage& msg);
keyValueMessage heartbeatMessage();
keyValueMessage pingRespMessage(std::string_view pingID, const SystemInfo& info);

// The signing envelope of one outgoing message: "nonce", "ts" and "sig".
struct signingEnvelope {
  std::string nonce;
  std::int64_t ts = 0;
  std::string sig;
};

// The wire text of a "deliver_resp" built in one pass, keys in byte order
// with the envelope's (when given) among them, Go's escaping. `headers`
// absent (no response) is written as null; `error` only when not empty.
std::string frameDeliverResp(std::string_view deliveryID, std::int64_t statusCode,
                             const std::optional<std::map<std::string, std::string>>& headers,
                             std::string_view body, std::int64_t durationMs, std::string_view error,
                             const signingEnvelope* envelope);

// The wire text of one message: compact JSON with Go's escaping, then "\n".
std::string frameMessage(const ordered_json& msg);
std::string frameMessage(const keyValueMessage& msg);

// ---- reading ----
// A value of the wrong JSON type fails; unknown keys are ignored; null or a
// missing key leaves the field empty.
Result<baseMessage> parseBaseMessage(std::string_view raw);
Result<authOKMessage> parseAuthOKMessage(std::string_view raw);
Result<errorMessage> parseErrorMessage(std::string_view raw);
// Read by IncomingMessage, the reader built for large bodies.
Result<deliverPayload> parseDeliverPayload(std::string_view raw);
Result<pingMessage> parsePingMessage(std::string_view raw);

// The same, for a message already parsed as JSON.
Result<baseMessage> decodeBaseMessage(const json& doc);
Result<authOKMessage> decodeAuthOKMessage(const json& doc);
Result<errorMessage> decodeErrorMessage(const json& doc);
Result<pingMessage> decodePingMessage(const json& doc);

}  // namespace zv::wire
