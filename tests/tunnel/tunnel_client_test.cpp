// The tunnel protocol driven message by message, without a socket: each
// script feeds the client its inputs and lists the actions it must answer.
#include "tunnel/tunnel_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "wire/protocol.h"
#include "wire/signing.h"

namespace zv::tunnel {
namespace {

// Used as it stands for signing and in Base64 inside the auth reply; the client must hand back
// this decoded form.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Gives the word that stands in parentheses at the end of a "close" line in the scripts. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a new
// kind; the "?" is reached only by a value without a case.
std::string kindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Generic: return "generic";
    case Error::Kind::NotExist: return "not-exist";
    case Error::Kind::AuthRefused: return "auth-refused";
    case Error::Kind::TimedOut: return "timed-out";
    case Error::Kind::UpgradeRefused: return "upgrade-refused";
    case Error::Kind::ConnectionClosed: return "connection-closed";
    case Error::Kind::Usage: return "usage";
    case Error::Kind::Reported: return "reported";
  }
  return "?";
}

// One action as a line of text, so that scripts can list them.
std::string describe(const ClientAction& a) {
  struct {
    // The text is parsed instead of compared whole, so member order and the other fields do not
    // matter to the scripts. A missing daemon_id and an empty one read the same: the line then
    // ends in a blank, as in "write auth tok ".
    std::string operator()(const action::WriteAuth& w) const {
      auto doc = nlohmann::json::parse(w.text);
      return "write auth " + doc.value("token", "") + " " + doc.value("daemon_id", "");
    }
    // Looks only for a "sig" member; the signature's value is not checked here.
    std::string operator()(const action::WriteHeartbeat& w) const {
      return w.text.find("\"sig\"") == std::string::npos ? "write heartbeat" : "write signed heartbeat";
    }
    std::string operator()(const action::WritePingFrame&) const { return "write ping frame"; }
    std::string operator()(const action::ArmReadDeadline& d) const {
      return "read deadline " + std::to_string(d.after.count()) + "ms";
    }
    std::string operator()(const action::StartHeartbeat& h) const {
      return "heartbeat every " + std::to_string(h.period.count()) + "ms";
    }
    std::string operator()(const action::AdoptDaemonID& d) const { return "adopt " + d.daemonID; }
    // The brackets after "connected" hold Secure: "[]" for a session without a key, the key's
    // fingerprint for one with it. For a server error, Path carries the error code, so code
    // "quota" with message "slow down" reads "emit server_error quota slow down".
    std::string operator()(const action::Emit& e) const {
      const Event& ev = e.event;
      if (ev.Kind == kinds::connected) return "emit connected " + ev.Name + " " + ev.DaemonID + " [" + ev.Secure + "]";
      if (ev.Kind == kinds::serverError) return "emit server_error " + ev.Path + " " + ev.Message;
      return "emit " + ev.Kind + " " + ev.Message;
    }
    std::string operator()(const action::Deliver& d) const { return "deliver " + d.payload.DeliveryID; }
    std::string operator()(const action::AnswerPing&) const { return "answer ping"; }
    // Shows both text and kind, because the same stage can close for different reasons: "close
    // read: i/o timeout (timed-out)" against "close read: connection reset (generic)".
    std::string operator()(const action::Close& c) const {
      return "close " + c.error.message() + " (" + kindName(c.error.kind()) + ")";
    }
    std::string operator()(const action::AwaitInFlight& a) const {
      return "await in flight " + std::to_string(a.grace.count()) + "ms";
    }
  } visitor;
  // std::visit needs an overload for each alternative of the variant, so a new kind of action has
  // to be given its line above before this compiles.
  return std::visit(visitor, a);
}

// Signs before framing, with the same key that kAuthOKSigned gives the client, so that the client
// accepts the message.
std::string signedMessage(wire::keyValueMessage msg) {
  EXPECT_TRUE(wire::signMessage(msg, kKey));
  return wire::frameMessage(msg);
}

// Names the identity that the scripts' clients already have, so no "adopt" action follows, and
// carries no session key, so the session stays unsigned.
const std::string kAuthOK = R"({"type":"auth_ok","daemon_id":"dmn_1"})";
// The same reply with a key: from here on heartbeats are signed and an unsigned deliver is
// rejected.
const std::string kAuthOKSigned =
    R"({"type":"auth_ok","daemon_id":"dmn_1","session_key":")" + base64Encode(kKey) + R"("})";
// Carries no signature, so it is delivered in an unsigned session and dropped in a signed one.
const std::string kDeliver = R"({"type":"deliver","delivery_id":"dl_1","method":"POST","path":"/hook","body":""})";

// Feeds one input, named as in the scripts below.
ClientActions feed(TunnelClient& client, const std::string& input) {
  // Cuts by length alone, so the prefix given here must be the one that starts_with has just
  // matched.
  auto after = [&](std::string_view prefix) { return input.substr(prefix.size()); };
  if (input == "open") return client.opened(wire::SystemInfo{});
  // An empty initializer stands for a write that succeeded; fail(...) on the next line stands for
  // one that did not.
  if (input == "auth written") return client.authWritten({});
  if (input.starts_with("auth write fails: ")) return client.authWritten(fail(after("auth write fails: ")));
  if (input.starts_with("receive ")) return client.received(after("receive "));
  if (input == "pong") return client.pongReceived();
  // readFailed takes the error itself, not a result. Built from text alone it has the generic
  // kind, which is what the scripts expect for a lost connection.
  if (input.starts_with("read fails: ")) return client.readFailed(Error(after("read fails: ")));
  if (input == "read deadline") return client.readDeadlinePassed();
  if (input == "write deadline") return client.writeDeadlinePassed();
  if (input == "heartbeat due") return client.heartbeatDue();
  if (input == "heartbeat written") return client.heartbeatWritten({});
  if (input == "heartbeat write fails") return client.heartbeatWritten(fail("broken pipe"));
  if (input == "ping frame written") return client.pingFrameWritten({});
  if (input == "ping frame fails") return client.pingFrameWritten(fail("broken pipe"));
  if (input == "stop") return client.stop();
  if (input == "finish") return client.finish();
  if (input == "in flight answered") return client.inFlightAnswered();
  // ADD_FAILURE records the failure without returning, so a mistyped input fails the test even
  // where the step expects no action.
  ADD_FAILURE() << "unknown input " << input;
  return {};
}

// The actions in want must match in number and order; an empty list means that the input must
// yield nothing. A line ending in '*' is compared only up to the star.
struct Step {
  std::string input;
  std::vector<std::string> want;
};

// A script always starts from a new client; end is the state expected after its last step.
struct Script {
  std::string name;
  std::vector<Step> steps;
  TunnelClient::State end;
};

// The answer to an accepted auth when the identity is unchanged and there is no key. The idle
// limit of 70000ms leaves room for two heartbeat periods of 30000ms, with 10000ms to spare.
const std::vector<std::string> kServing = {"emit connected box dmn_1 []", "read deadline 70000ms",
                                           "heartbeat every 30000ms"};
const Step kOpen{"open", {"write auth tok dmn_1"}};
// The wait for the auth reply starts only once the auth message is written, and its 10000ms give
// way to the longer idle limit on acceptance.
const Step kAuthWritten{"auth written", {"read deadline 10000ms"}};
// Built from kAuthOK and kServing, which must stay above it: globals of one source file are
// initialized in the order they are written.
const Step kAccepted{"receive " + kAuthOK, kServing};

// While serving, a received message or pong first re-arms the 70000ms read deadline and then
// yields its own action, even if the message is rejected or is not JSON. After "finish", messages
// yield nothing, though heartbeats go on. Once the client has closed, further inputs yield
// nothing, so a reason to close is reported once.
TEST(TunnelClient, Scripts) {
  using State = TunnelClient::State;
  const std::string fingerprint = wire::sessionKeyFingerprint(kKey);
  // The word after "close" tells the stage: "send auth" until the auth is written, "auth response"
  // until it is accepted, "read" from then on. A stop while dialling yields nothing by itself; the
  // close comes with the "open" that follows. A heartbeat is two writes in turn, the message and
  // then the ping frame, and if either fails the next "heartbeat due" yields nothing while the
  // state stays Serving. "finish" waits for deliveries in flight only when serving; earlier it
  // closes at once.
  const Script scripts[] = {
      {"handshake", {kOpen, kAuthWritten, kAccepted}, State::Serving},
      {"handshake with a new identity and a session key",
       {kOpen,
        kAuthWritten,
        {"receive " + std::string(R"({"type":"auth_ok","daemon_id":"dmn_2","session_key":")") + base64Encode(kKey) +
             R"("})",
         {"adopt dmn_2", "emit connected box dmn_2 [" + fingerprint + "]", "read deadline 70000ms",
          "heartbeat every 30000ms"}}},
       State::Serving},
      {"refused auth",
       {kOpen, kAuthWritten,
        {R"(receive {"type":"error","code":"auth_failed","message":"invalid or expired token"})",
         {"close auth rejected: auth_failed - invalid or expired token (auth-refused)"}},
        {"receive " + kAuthOK, {}}},
       State::Closed},
      {"a reply typed as the refusal",
       {kOpen, kAuthWritten,
        {R"(receive {"type":"auth_failed"})", {"close unexpected auth response type: auth_failed (auth-refused)"}}},
       State::Closed},
      {"a reply of another type",
       {kOpen, kAuthWritten,
        {R"(receive {"type":"hello"})", {"close unexpected auth response type: hello (generic)"}}},
       State::Closed},
      {"a session key that is not Base64",
       {kOpen, kAuthWritten,
        {R"(receive {"type":"auth_ok","daemon_id":"dmn_1","session_key":"***"})",
         {"close auth response: session key is not valid base64 (generic)"}}},
       State::Closed},
      {"no reply in time",
       {kOpen, kAuthWritten, {"pong", {}}, {"read deadline", {"close auth response: i/o timeout (timed-out)"}}},
       State::Closed},
      {"auth write fails",
       {kOpen, {"auth write fails: broken pipe", {"close send auth: broken pipe (generic)"}}},
       State::Closed},
      {"stopped while dialling",
       {{"stop", {}}, {"open", {"close send auth: use of closed network connection (connection-closed)"}}},
       State::Closed},
      {"deliver, ping, server error and the rest",
       {kOpen, kAuthWritten, kAccepted,
        {"receive " + kDeliver, {"read deadline 70000ms", "deliver dl_1"}},
        {R"(receive {"type":"ping","ping_id":"p1"})", {"read deadline 70000ms", "answer ping"}},
        {R"(receive {"type":"error","code":"quota","message":"slow down"})",
         {"read deadline 70000ms", "emit server_error quota slow down"}},
        {R"(receive {"type":"heartbeat"})", {"read deadline 70000ms"}},
        {"receive not json", {"read deadline 70000ms"}},
        {"pong", {"read deadline 70000ms"}}},
       State::Serving},
      {"a deliver that does not parse",
       {kOpen, kAuthWritten, kAccepted,
        {R"(receive {"type":"deliver","delivery_id":"dl_1","headers":{"X-Count":3}})",
         {"read deadline 70000ms", "emit error failed to parse deliver message: *"}}},
       State::Serving},
      {"signed session: unsigned deliver dropped, signed one taken",
       {kOpen, kAuthWritten,
        {"receive " + kAuthOKSigned,
         {"emit connected box dmn_1 [" + fingerprint + "]", "read deadline 70000ms", "heartbeat every 30000ms"}},
        {"receive " + kDeliver, {"read deadline 70000ms", "emit security rejected message with invalid signature"}},
        {"receive " + signedMessage({{"type", "deliver"}, {"delivery_id", "dl_2"}, {"method", "GET"}}),
         {"read deadline 70000ms", "deliver dl_2"}},
        {"heartbeat due", {"write signed heartbeat"}}},
       State::Serving},
      {"heartbeat",
       {kOpen, kAuthWritten, kAccepted,
        {"heartbeat due", {"write heartbeat"}},
        {"heartbeat written", {"write ping frame"}},
        {"ping frame written", {}},
        {"heartbeat due", {"write heartbeat"}},
        {"heartbeat written", {"write ping frame"}},
        {"ping frame fails", {}},
        {"heartbeat due", {}}},
       State::Serving},
      {"a failed heartbeat ends the heartbeat, not the connection",
       {kOpen, kAuthWritten, kAccepted, {"heartbeat write fails", {}}, {"heartbeat due", {}},
        {"receive " + kDeliver, {"read deadline 70000ms", "deliver dl_1"}}},
       State::Serving},
      {"idle limit",
       {kOpen, kAuthWritten, kAccepted, {"read deadline", {"close read: i/o timeout (timed-out)"}},
        {"read fails: connection reset", {}}, {"receive " + kDeliver, {}}, {"heartbeat due", {}}},
       State::Closed},
      {"a write that does not end in time",
       {kOpen, kAuthWritten, kAccepted, {"write deadline", {"close read: i/o timeout (timed-out)"}}},
       State::Closed},
      {"lost connection",
       {kOpen, kAuthWritten, kAccepted,
        {"read fails: connection reset by peer", {"close read: connection reset by peer (generic)"}}},
       State::Closed},
      {"stopped while serving",
       {kOpen, kAuthWritten, kAccepted,
        {"stop", {"close read: use of closed network connection (connection-closed)"}}, {"stop", {}}},
       State::Closed},
      {"finishing: nothing new is taken, heartbeats go on, then it closes",
       {kOpen, kAuthWritten, kAccepted, {"finish", {"await in flight 2000ms"}}, {"finish", {}},
        {"receive " + kDeliver, {}}, {R"(receive {"type":"ping","id":"p1"})", {}},
        {"heartbeat due", {"write heartbeat"}},
        {"in flight answered", {"close read: use of closed network connection (connection-closed)"}},
        {"in flight answered", {}}},
       State::Closed},
      {"finishing while the connection drops",
       {kOpen, kAuthWritten, kAccepted, {"finish", {"await in flight 2000ms"}},
        {"read fails: connection reset", {"close read: connection reset (generic)"}}, {"in flight answered", {}}},
       State::Closed},
      {"finishing before serving is a stop",
       {kOpen, kAuthWritten, {"finish", {"close auth response: use of closed network connection (connection-closed)"}}},
       State::Closed},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    // A new client for each script, so no state passes between them. The default limits are the
    // source of the 10000, 70000, 30000 and 2000ms in the expected lines.
    TunnelClient client({"tok", "dmn_1", "box"}, TunnelLimits{});
    for (const auto& step : script.steps) {
      std::vector<std::string> got;
      for (const auto& a : feed(client, step.input)) got.push_back(describe(a));
      // An assertion and not an expectation, because the loop below indexes want by the positions
      // in got. A mismatch leaves the whole test, so the scripts after it do not run.
      ASSERT_EQ(got.size(), step.want.size()) << step.input << "\n" << testing::PrintToString(got);
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& want = step.want[i];
        // For text whose tail is left open, such as the detail after "failed to parse deliver
        // message: ".
        if (want.ends_with('*')) {
          EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 1))) << step.input << ": " << got[i];
        } else {
          EXPECT_EQ(got[i], want) << step.input;
        }
      }
    }
    EXPECT_EQ(client.state(), script.end);
    // closed() and closeReason() must agree in both directions: a reason once closed, and none
    // while still serving.
    EXPECT_EQ(client.closed(), client.closeReason().has_value());
  }
}

TEST(TunnelClient, KeepsTheSessionKeyAndTheReasonItClosed) {
  TunnelClient client({"tok", "", "box"}, TunnelLimits{});
  // This client starts without an identity, hence nothing after the last blank.
  EXPECT_EQ(describe(client.opened(wire::SystemInfo{}).at(0)), "write auth tok ");
  client.authWritten({});
  // The returned actions are ignored here; the call matters for the key and the heartbeat state it
  // leaves in the client.
  client.received(kAuthOKSigned);
  EXPECT_EQ(client.sessionKey(), kKey);
  EXPECT_TRUE(client.heartbeating());
  // The kind is given explicitly. Closing puts "read: " before the message but must keep the kind,
  // so that a refusal arriving as a closed connection can still be told from a plain loss.
  client.readFailed(Error("websocket: close 1008 (policy violation): auth_failed", Error::Kind::AuthRefused));
  ASSERT_TRUE(client.closeReason());
  EXPECT_EQ(client.closeReason()->message(), "read: websocket: close 1008 (policy violation): auth_failed");
  EXPECT_EQ(client.closeReason()->kind(), Error::Kind::AuthRefused);
  // The heartbeat was running before the failure, so this shows that closing ends it.
  EXPECT_FALSE(client.heartbeating());
}

}  // namespace
}  // namespace zv::tunnel
