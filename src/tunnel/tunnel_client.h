#pragma once
// The daemon's side of the tunnel protocol, apart from the network: the
// "auth" handshake, the dispatch of incoming messages and the heartbeat.
// The connection feeds it what happened on the socket and its timers, and
// carries out the actions it answers with, in their order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tunnel/events.h"
#include "tunnel/tunnel_limits.h"
#include "wire/protocol.h"

namespace zv::tunnel {

namespace action {
// Write the "auth" message straight to the socket, then report authWritten.
struct WriteAuth {
  std::string text;
};
// Queue a heartbeat message, then report heartbeatWritten.
struct WriteHeartbeat {
  std::string text;
};
// Queue an empty ping frame, then report pingFrameWritten.
struct WritePingFrame {};
// The read deadline is now + after.
struct ArmReadDeadline {
  std::chrono::milliseconds after;
};
// Report heartbeatDue every `period`, starting one period from now.
struct StartHeartbeat {
  std::chrono::milliseconds period;
};
// The relay gave this daemon another identity: store and save it.
struct AdoptDaemonID {
  std::string daemonID;
};
struct Emit {
  Event event;
};
// Forward one verified delivery.
struct Deliver {
  wire::deliverPayload payload;
};
// Answer one ping (verified by the answering task).
struct AnswerPing {
  std::string raw;
};
// Close the network connection; `error` is what ended it.
struct Close {
  Error error;
};
// Wait until the deliveries in flight are answered and the answers written,
// for at most `grace`, then report inFlightAnswered.
struct AwaitInFlight {
  std::chrono::milliseconds grace;
};
}  // namespace action

using ClientAction = std::variant<action::WriteAuth, action::WriteHeartbeat, action::WritePingFrame,
                                  action::ArmReadDeadline, action::StartHeartbeat, action::AdoptDaemonID,
                                  action::Emit, action::Deliver, action::AnswerPing, action::Close,
                                  action::AwaitInFlight>;
using ClientActions = std::vector<ClientAction>;

class TunnelClient {
 public:
  enum class State {
    Dialling,        // the socket is not open yet
    SendingAuth,     // "auth" is being written
    AwaitingReply,   // waiting for "auth_ok" or "error"
    Serving,         // authenticated: deliveries, pings and heartbeats
    Finishing,       // asked to stop: what is in flight is answered, nothing new is taken
    Closed,          // ended; every later input is ignored
  };

  struct Identity {
    std::string accessToken;
    std::string daemonID;
    std::string daemonName;
  };

  TunnelClient(Identity identity, const TunnelLimits& limits);

  // ---- inputs ----
  // The WebSocket connection is up; `host` describes this computer.
  ClientActions opened(const wire::SystemInfo& host);
  ClientActions authWritten(const Result<void>& outcome);
  // One whole incoming message (text or binary).
  ClientActions received(std::string_view raw);
  ClientActions pongReceived();
  // A read failed for a reason of the network's: `error` says which.
  ClientActions readFailed(const Error& error);
  ClientActions readDeadlinePassed();
  // A queued write did not end in time.
  ClientActions writeDeadlinePassed();
  ClientActions heartbeatDue();
  ClientActions heartbeatWritten(const Result<void>& outcome);
  ClientActions pingFrameWritten(const Result<void>& outcome);
  // The caller wants the connection gone. Before the socket is open this
  // only takes effect once it opens.
  ClientActions stop();
  // The caller wants the connection gone once the deliveries in flight are
  // answered: a serving connection takes no new message from now on; any
  // other one stops at once.
  ClientActions finish();
  // What finish() waited for is done (or its grace passed).
  ClientActions inFlightAnswered();

  // ---- what it knows ----
  State state() const { return state_; }
  bool closed() const { return state_ == State::Closed; }
  // Why it closed; set from the moment it is closed.
  const std::optional<Error>& closeReason() const { return closeReason_; }
  // Raw bytes; empty when the relay signs nothing.
  const std::string& sessionKey() const { return sessionKey_; }
  bool heartbeating() const { return heartbeating_; }

 private:
  ClientActions onAuthReply(std::string_view raw);
  ClientActions dispatch(std::string_view raw);
  // Ends the connection with `error` wrapped in the name of the current step.
  ClientActions closeInStep(Error error);
  ClientActions close(Error error);

  Identity identity_;
  TunnelLimits limits_;
  State state_ = State::Dialling;
  bool stopRequested_ = false;
  bool heartbeating_ = false;
  std::string sessionKey_;
  std::optional<Error> closeReason_;
};

// The error of a network connection this side has closed.
Error closedConnectionError();

}  // namespace zv::tunnel
