#pragma once
// The tunnel side of the test relay: accepts the WebSocket upgrade on
// /v1/tunnel/connect, answers the client's "auth" as scripted, records every
// message byte for byte (checking signatures independently of the client's
// own code), and lets a test push messages, close, drop or go silent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_relay.h"

namespace zv::test {

struct TunnelAuthReply {
  enum class Kind { Ok, Error, Other, Silent };
  Kind kind = Kind::Ok;
  std::string daemonID = "dmn_test_1";
  std::string sessionKey;                     // raw bytes; empty: the tunnel runs unsigned
  std::optional<std::string> sessionKeyText;  // sent verbatim instead of base64(sessionKey)
  std::string code = "invalid_token";
  std::string message = "token expired";
  std::string otherType = "surprise";

  static TunnelAuthReply ok(std::string sessionKey = "") {
    TunnelAuthReply r;
    r.sessionKey = std::move(sessionKey);
    return r;
  }
  static TunnelAuthReply error(std::string code, std::string message) {
    TunnelAuthReply r;
    r.kind = Kind::Error;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
  }
};

// A pong frame the relay received: its payload, and how many messages had
// arrived before it (where it stood among them on the wire).
struct TunnelPong {
  std::string payload;
  std::size_t afterMessages = 0;
};

// One accepted tunnel connection, as the relay sees it.
class TunnelPeer {
 public:
  virtual ~TunnelPeer() = default;

  virtual RecordedRequest upgradeRequest() const = 0;
  virtual std::string authMessage() const = 0;
  // Every text message after "auth", exactly as received.
  virtual std::vector<std::string> messages() const = 0;
  // Waits until at least n messages after "auth" arrived; returns them all.
  virtual std::vector<std::string> waitForMessages(std::size_t n, std::chrono::milliseconds timeout) const = 0;
  // Waits for the connection to end (client closed or dropped it).
  virtual bool waitClosed(std::chrono::milliseconds timeout) const = 0;
  virtual bool closed() const = 0;
  virtual int pingFrames() const = 0;
  virtual std::vector<TunnelPong> pongs() const = 0;
  virtual std::string sessionKey() const = 0;

  // Called on the relay's thread for every message after "auth".
  virtual void setOnMessage(std::function<void(const std::string&)> callback) = 0;

  virtual void send(std::string text) = 0;
  // Whether messages sent from now on leave in one frame each; by default
  // a large one leaves in frames of a few KiB, as many servers send them.
  virtual void sendInWholeFrames(bool on) = 0;
  // As a binary WebSocket message, which may hold any bytes.
  virtual void sendBinary(std::string bytes) = 0;
  // Adds nonce, ts and sig computed with the session key (tsOffset moves ts).
  virtual void sendSigned(nlohmann::json msg, std::int64_t tsOffset = 0) = 0;
  // A ping frame (at most 125 bytes of payload), which the client answers.
  virtual void sendPing(std::string payload) = 0;
  virtual void closeWith(std::uint16_t code, std::string reason) = 0;
  // How the close handshake of closeWith ended: empty when cleanly, else
  // the error; nothing until it has ended.
  virtual std::optional<std::string> closeOutcome() const = 0;
  virtual void drop() = 0;
  // Stops reading: no more pongs, nothing recorded.
  virtual void goSilent() = 0;
  // Stops taking messages off the connection until resumeReading(), as a
  // relay that falls behind: the client's writes back up.
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;
};

class TunnelRelay {
 public:
  explicit TunnelRelay(TestRelay& relay);
  ~TunnelRelay();
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  // Reply for every connection; scriptAuth overrides it for the next one.
  void setAuthReply(TunnelAuthReply reply);
  void scriptAuth(TunnelAuthReply reply);
  // When on, an "auth" whose token the REST relay would refuse is answered
  // with an "error" of code "auth_failed" instead of the scripted reply.
  void checkTokens(bool on);

  std::size_t connectionCount() const;
  // The index-th accepted connection (0-based), once its auth reply is out.
  std::shared_ptr<TunnelPeer> waitForPeer(std::size_t index, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The relay's own, independent view of the signing envelope.
std::string relayHMAC(const std::string& key, const std::string& type, const std::string& nonce, std::int64_t ts);
// True when `raw` carries a valid nonce/ts/sig for `key` (ts within 60 s).
bool relayVerify(const std::string& raw, const std::string& key);
// Writes a credentials file at `path` for the relay's current tokens (new
// ones when none were issued yet), with the relay as the server unless
// `serverURL` names another.
void storeLoginFor(TestRelay& relay, const std::string& path, const std::string& daemonID = "",
                   const std::string& serverURL = "");

// A deliver message with the given fields filled (unsigned).
nlohmann::json deliverMessage(std::string deliveryID, std::string method, std::string path, std::string body,
                              std::map<std::string, std::string> headers = {});

}  // namespace zv::test
