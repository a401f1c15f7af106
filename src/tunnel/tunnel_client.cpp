#include "tunnel/tunnel_client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "tunnel/outbox.h"
#include "wire/incoming_message.h"
#include "wire/signing.h"

namespace zv::tunnel {

namespace {

Event eventWithMessage(const EventKind& kind, std::string message) {
  Event e;
  e.Kind = kind;
  e.Message = std::move(message);
  return e;
}

}  // namespace

Error closedConnectionError() { return Error(kClosedConnectionText, Error::Kind::ConnectionClosed); }

TunnelClient::TunnelClient(Identity identity, const TunnelLimits& limits)
    : identity_(std::move(identity)), limits_(limits) {}

ClientActions TunnelClient::opened(const wire::SystemInfo& host) {
  if (state_ != State::Dialling) return {};
  state_ = State::SendingAuth;
  // A stop() during the dial only set this flag. The state has already moved on, so the error is
  // wrapped as "send auth" and no token is written.
  if (stopRequested_) return closeInStep(closedConnectionError());
  wire::authMessage auth;
  auth.Token = identity_.accessToken;
  auth.DaemonID = identity_.daemonID;
  auth.SystemInfo = host;
  return {action::WriteAuth{wire::frameMessage(wire::authMessageJSON(auth))}};
}

ClientActions TunnelClient::authWritten(const Result<void>& outcome) {
  // A write report that arrives after the connection was closed is ignored.
  if (state_ != State::SendingAuth) return {};
  if (!outcome) return closeInStep(outcome.error());
  state_ = State::AwaitingReply;
  return {action::ArmReadDeadline{limits_.authReply}};
}

ClientActions TunnelClient::received(std::string_view raw) {
  if (state_ == State::AwaitingReply) return onAuthReply(raw);
  if (state_ != State::Serving) return {};
  ClientActions out = dispatch(raw);
  out.emplace(out.begin(), action::ArmReadDeadline{limits_.idle});
  return out;
}

ClientActions TunnelClient::pongReceived() {
  if (state_ != State::Serving) return {};
  return {action::ArmReadDeadline{limits_.idle}};
}

ClientActions TunnelClient::readFailed(const Error& error) {
  // Keeps the first close reason when a read fails because the connection was already closed.
  if (closed()) return {};
  return closeInStep(error);
}

ClientActions TunnelClient::readDeadlinePassed() {
  if (closed()) return {};
  return closeInStep(Error("i/o timeout", Error::Kind::TimedOut));
}

// Gives the same error as a late read, so while Serving it is also wrapped as "read".
ClientActions TunnelClient::writeDeadlinePassed() { return readDeadlinePassed(); }

ClientActions TunnelClient::stop() {
  if (state_ == State::Dialling) {
    stopRequested_ = true;
    return {};
  }
  if (closed()) return {};
  return closeInStep(closedConnectionError());
}

ClientActions TunnelClient::finish() {
  if (state_ == State::Finishing) return {};
  if (state_ != State::Serving) return stop();
  state_ = State::Finishing;
  return {action::AwaitInFlight{limits_.stopGrace}};
}

ClientActions TunnelClient::inFlightAnswered() {
  if (state_ != State::Finishing) return {};
  return close(Error::wrap("read", closedConnectionError()));
}

ClientActions TunnelClient::heartbeatDue() {
  if (!heartbeating_ || closed()) return {};
  wire::keyValueMessage msg = wire::heartbeatMessage();
  // A heartbeat that cannot be signed ends the heartbeat but leaves the connection open.
  if (!wire::signMessage(msg, sessionKey_)) {
    heartbeating_ = false;
    return {};
  }
  return {action::WriteHeartbeat{wire::frameMessage(msg)}};
}

// A heartbeat whose write failed ends the heartbeat, silently: the read
// loop ends by its own error or by the idle limit.
ClientActions TunnelClient::heartbeatWritten(const Result<void>& outcome) {
  if (!outcome || closed()) {
    heartbeating_ = false;
    return {};
  }
  // The ping frame follows only a heartbeat that was written; the pong it draws re-arms the idle
  // deadline through pongReceived().
  return {action::WritePingFrame{}};
}

ClientActions TunnelClient::pingFrameWritten(const Result<void>& outcome) {
  if (!outcome) heartbeating_ = false;
  return {};
}

ClientActions TunnelClient::onAuthReply(std::string_view raw) {
  auto type = wire::parseBaseMessage(raw);
  if (!type) return close(Error::wrap("parse auth response", type.error()));
  if (type->Type == "error") {
    // An error reply with unreadable fields still counts as a refusal, with empty code and
    // message.
    auto e = wire::parseErrorMessage(raw).value_or(wire::errorMessage{});
    return close(Error(fmt::format("auth rejected: {} - {}", e.Code, e.Message), Error::Kind::AuthRefused));
  }
  if (type->Type != "auth_ok") {
    // A reply that names the refusal in its type ("auth_failed") is one.
    const bool refused = type->Type.find("auth_failed") != std::string::npos;
    return close(Error("unexpected auth response type: " + type->Type,
                       refused ? Error::Kind::AuthRefused : Error::Kind::Generic));
  }

  ClientActions out;
  auto ok = wire::parseAuthOKMessage(raw).value_or(wire::authOKMessage{});
  if (!ok.DaemonID.empty() && ok.DaemonID != identity_.daemonID) {
    identity_.daemonID = ok.DaemonID;
    // Queued before the key is checked, so a reply with a new id and a bad key yields
    // AdoptDaemonID followed by Close.
    out.push_back(action::AdoptDaemonID{ok.DaemonID});
  }
  Event connected;
  connected.Kind = kinds::connected;
  connected.Name = identity_.daemonName;
  connected.DaemonID = ok.DaemonID;
  if (!ok.SessionKey.empty()) {
    auto key = base64Decode(ok.SessionKey);
    // An undecodable key would silently turn signing off; refuse instead.
    if (!key || key->empty()) {
      for (auto& a : close(Error("auth response: session key is not valid base64"))) out.push_back(std::move(a));
      return out;
    }
    sessionKey_ = std::move(*key);
    connected.Secure = wire::sessionKeyFingerprint(sessionKey_);
  }
  state_ = State::Serving;
  heartbeating_ = true;
  out.push_back(action::Emit{std::move(connected)});
  // Replaces the shorter reply limit armed by authWritten().
  out.push_back(action::ArmReadDeadline{limits_.idle});
  out.push_back(action::StartHeartbeat{limits_.heartbeat});
  return out;
}

// Each message is parsed once; its parts are read from that one document.
// A large body stays where it is in `raw` and is decoded from there.
ClientActions TunnelClient::dispatch(std::string_view raw) {
  auto msg = wire::IncomingMessage::parseViewingBody(raw);
  if (!msg) return {};
  auto type = msg->base();
  if (!type) return {};
  if (type->Type == "deliver") {
    if (!sessionKey_.empty()) {
      auto fields = msg->signature();
      if (!fields || !wire::verifySignedFields(*fields, sessionKey_)) {
        return {action::Emit{eventWithMessage(kinds::security, messages::rejectedDeliver)}};
      }
    }
    auto payload = msg->deliverDecodingBody();
    if (!payload) return {action::Emit{eventWithMessage(kinds::error, messages::parseDeliverFailed(payload.error()))}};
    // Not `return {...}`: an initializer list is copied from, and the
    // payload holds the whole body.
    ClientActions out;
    out.emplace_back(action::Deliver{std::move(*payload)});
    return out;
  }
  if (type->Type == "ping") {
    ClientActions out;
    out.emplace_back(action::AnswerPing{std::string(raw)});
    return out;
  }
  if (type->Type == "error") {
    auto e = msg->error().value_or(wire::errorMessage{});
    Event ev;
    ev.Kind = kinds::serverError;
    ev.Path = e.Code;
    ev.Message = e.Message;
    return {action::Emit{std::move(ev)}};
  }
  return {};
}

ClientActions TunnelClient::closeInStep(Error error) {
  switch (state_) {
    case State::SendingAuth: return close(Error::wrap("send auth", std::move(error)));
    case State::AwaitingReply: return close(Error::wrap("auth response", std::move(error)));
    case State::Serving:
    case State::Finishing: return close(Error::wrap("read", std::move(error)));
    case State::Dialling:
    case State::Closed: break;
  }
  return close(std::move(error));
}

// Overwrites any earlier reason, so callers first make sure the client is not closed yet. The
// error is copied into closeReason_ before it is moved into the action.
ClientActions TunnelClient::close(Error error) {
  state_ = State::Closed;
  heartbeating_ = false;
  closeReason_ = error;
  return {action::Close{std::move(error)}};
}

}  // namespace zv::tunnel
