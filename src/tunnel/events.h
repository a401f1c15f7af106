#pragma once
// The daemon's report of each happening. The daemon never prints: it hands
// Events to the Emitter it was given, on the thread where the happening
// occurred.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace zv::tunnel {

// What happened; the texts are compared exactly.
using EventKind = std::string;

namespace kinds {
inline const EventKind connected = "connected";
inline const EventKind disconnected = "disconnected";
inline const EventKind authRefreshing = "auth_refreshing";
inline const EventKind authRefreshed = "auth_refreshed";
inline const EventKind authExpired = "auth_expired";
inline const EventKind info = "info";
inline const EventKind security = "security";
inline const EventKind serverError = "server_error";
inline const EventKind error = "error";
inline const EventKind received = "received";
inline const EventKind delivered = "delivered";
inline const EventKind failed = "failed";
inline const EventKind ping = "ping";
// Not the tunnel's: the daemon's signature check of a delivery on arrival
// (the console prints only a failed one).
inline const EventKind signature = "signature";
// With --wait-for-server: a delivery waits for its local server, is kept
// after its answer went out as failed, is delivered once the server is
// back, or is given up.
inline const EventKind waiting = "waiting";
inline const EventKind held = "held";
inline const EventKind redelivered = "redelivered";
inline const EventKind givenUp = "given_up";
}  // namespace kinds

// A webhook signature's check on arrival, carried by `signature` events.
struct SignatureCheck {
  std::string Verdict;  // verified, mismatch, stale, missing, malformed or not_checked
  std::string Scheme;
  std::string Message;
  bool failed() const { return Verdict != "verified" && Verdict != "not_checked"; }
};

struct Event {
  EventKind Kind;
  std::string Name;
  std::string DaemonID;
  std::string Secure;
  std::string Method;
  std::string Path;
  std::string EventID;
  std::int64_t StatusCode = 0;
  std::int64_t DurationMs = 0;
  std::string EndpointID;
  std::string EndpointName;
  std::string RuleName;
  bool Transformed = false;
  // The delivery's own header map, shared read-only.
  std::shared_ptr<const std::map<std::string, std::string>> Headers;
  std::string Body;
  std::optional<Error> Err;
  std::string Message;
  std::chrono::nanoseconds RetryIn{0};
  // The base URL a delivery was sent to (received, delivered, failed).
  std::string Target{};
  // signature: the check's outcome.
  std::optional<SignatureCheck> Signature{};
  // How long a redelivered or given-up delivery had been kept since it arrived.
  std::chrono::milliseconds HeldFor{0};
};

// The fixed texts that travel in Event::Message.
namespace messages {
// info
inline std::string authFailedWillRetry(const Error& err) {
  return "authentication failed: " + err.message() + " -- will retry on reconnect";
}
inline const std::string authFailedAfterRefresh = "authentication failed after refresh, retrying in 60s...";
inline const std::string sessionExpired = "session expired, retrying in 60s...";
// security
inline const std::string rejectedDeliver = "rejected message with invalid signature";
inline const std::string rejectedPing = "rejected ping with invalid signature";
// error
inline std::string parseDeliverFailed(const Error& err) { return "failed to parse deliver message: " + err.message(); }
inline std::string sendDeliveryResponseFailed(const Error& err) {
  return "failed to send delivery response: " + err.message();
}
inline std::string sendPingResponseFailed(const Error& err) { return "failed to send ping response: " + err.message(); }
}  // namespace messages

// Receives events; may be called from any thread at the same time.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const Event& e) = 0;
};

}  // namespace zv::tunnel
