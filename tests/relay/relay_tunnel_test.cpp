// The relay's tunnel against a hand-driven daemon: its messages are signed,
// and a daemon that answers unsigned, with a wrong signature or with garbage
// loses its connection while the sender learns that the delivery failed.

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>

#include "base/base64.h"
#include "wire/protocol.h"
#include "wire/signing.h"
#include "relay/relay_fixture.h"

namespace zv::test {
namespace {

// A "deliver_resp" as zendrova writes it, signed with `key` (none when empty).
std::string answerText(const std::string& deliveryID, std::int64_t status,
                       const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                       std::string_view key) {
  // The result has two layers: the outer one says whether making the envelope worked, the inner
  // one is empty when there is no key.
  auto envelope = wire::signingEnvelopeFor("deliver_resp", key);
  EXPECT_TRUE(envelope);
  // A null envelope gives an unsigned message, which the forged-answer test relies on.
  const wire::signingEnvelope* env = envelope && *envelope ? &**envelope : nullptr;
  return wire::frameDeliverResp(deliveryID, status, headers, body, 1, "", env);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using json = nlohmann::json;
using ::testing::HasSubstr;

// A blocking WebSocket client that lets a test play the daemon one message at a time. The
// constructor connects and upgrades but does not authenticate, so a test can also send a bad
// token.
class FakeDaemon {
 public:
  explicit FakeDaemon(int port) : ws_(ioc_) {
    asio::ip::tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).connect(*resolver.resolve("127.0.0.1", std::to_string(port)).begin());
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));
    ws_.handshake("127.0.0.1", "/v1/tunnel/connect");
  }

  // Throws if the write fails, unlike read(), where a closed connection is an expected result.
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

  // The next message, or the error that ended the connection.
  std::string read(beast::error_code& ec) {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));
    // On an error the text may be empty or incomplete, so callers look at `ec` before they trust
    // it.
    ws_.read(buf, ec);
    return beast::buffers_to_string(buf.data());
  }
  // Meaningful only after a read has ended with the peer's close.
  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  // Declared before the stream, which uses it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

class RelayTunnelTest : public RelayTest {
 protected:
  // Logs in over HTTP and keeps the access token, so no zendrova process takes part and the test
  // alone holds the tunnel.
  void SetUp() override {
    startRelay();
    auto res = client->Post("/v1/auth/login", json{{"email", "demo@example.com"}, {"password", demoPassword()}}.dump(),
                            "application/json");
    ASSERT_TRUE(res && res->status == 200);
    token = json::parse(res->body)["data"]["access_token"];
  }

  // A daemon past the handshake; its session key is `key`.
  std::unique_ptr<FakeDaemon> connect() {
    auto d = std::make_unique<FakeDaemon>(portOfURL(url));
    // The token goes in the first message, not in the upgrade request. The reply carries the key
    // for everything that follows.
    d->send(json{{"type", "auth"}, {"token", token}}.dump());
    beast::error_code ec;
    json ok = json::parse(d->read(ec), nullptr, false);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ok.value("type", ""), "auth_ok");
    // The key arrives as base64 and is 32 bytes once decoded. Each connect() overwrites the
    // member, so it fits the latest connection only.
    key = *base64Decode(ok.value("session_key", ""));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_FALSE(ok.value("daemon_id", "").empty());
    return d;
  }

  std::future<httplib::Result> sendWebhook() {
    // The request blocks until the daemon answers, and the test itself is the daemon, so it has to
    // run on another thread. A future from std::async also waits for that thread when it is
    // destroyed.
    return std::async(std::launch::async, [this] {
      httplib::Client c("127.0.0.1", portOfURL(url));
      c.set_read_timeout(40, 0);
      return c.Post("/hooks/github/x", "payload", "text/plain");
    });
  }

  std::string token, key;
};

TEST_F(RelayTunnelTest, SignedAnswerReachesTheSender) {
  auto d = connect();
  auto pending = sendWebhook();
  beast::error_code ec;
  const std::string raw = d->read(ec);
  ASSERT_FALSE(ec) << ec.message();
  // The signature is checked on the text exactly as received, before any parsing.
  EXPECT_TRUE(wire::verifyIncomingMessage(raw, key)) << "the relay signs each deliver";
  auto deliver = wire::parseDeliverPayload(raw);
  ASSERT_TRUE(deliver) << deliver.error().message();
  EXPECT_EQ(deliver->Path, "/x");
  EXPECT_EQ(deliver->Method, "POST");
  // The body travels as base64 inside the JSON message.
  EXPECT_EQ(*base64Decode(deliver->Body), "payload");
  EXPECT_EQ(deliver->Headers.at("Content-Type"), "text/plain");

  // Status, header and body all differ from plain defaults, so finding them at the sender proves
  // that they came from this answer.
  d->send(answerText(deliver->DeliveryID, 201, std::map<std::string, std::string>{{"X-Local", "1"}}, "made", key));
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  EXPECT_EQ(res->get_header_value("X-Local"), "1");
}

TEST_F(RelayTunnelTest, ForgedOrGarbledAnswersCloseTheTunnel) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& deliveryID)> answer;
  } cases[] = {
      {"unsigned",
       [](const std::string& id) { return answerText(id, 200, std::nullopt, "", ""); }},
      {"wrong key",
       [](const std::string& id) { return answerText(id, 200, std::nullopt, "", std::string(32, 'k')); }},
      {"not JSON", [](const std::string&) { return std::string("}{ garbage"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with the relay closing the tunnel, so the next one needs a new connection and
    // gets a new key.
    auto d = connect();
    auto pending = sendWebhook();
    beast::error_code ec;
    auto deliver = wire::parseDeliverPayload(d->read(ec));
    ASSERT_TRUE(deliver);
    d->send(c.answer(deliver->DeliveryID));
    // The next thing from the relay must be the close itself: another message would leave `ec`
    // unset and fail the check below.
    d->read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(d->closeReason().code, websocket::close_code::policy_error);
    auto res = pending.get();
    ASSERT_TRUE(res);
    // The sender is told at once that the daemon is gone and does not have to wait for its own
    // timeout.
    EXPECT_EQ(res->status, 502);
    EXPECT_THAT(res->body, HasSubstr("daemon_disconnected"));
  }
  // Logged before the close, but read from the relay's pipe with a lag.
  EXPECT_TRUE(relay->waitForErr("missing or invalid signature", 10s)) << relay->err();
  // The first two cases lead to the signature message, the garbage to this one, since it fails
  // before it could have a signature.
  EXPECT_TRUE(relay->waitForErr("not a JSON object", 10s)) << relay->err();
}

TEST_F(RelayTunnelTest, ABadTokenIsRefusedWithAnAuthError) {
  FakeDaemon d(portOfURL(url));
  // One added character spoils the token while the message itself stays well formed, so the
  // refusal concerns the token alone.
  d.send(json{{"type", "auth"}, {"token", token + "x"}}.dump());
  beast::error_code ec;
  json reply = json::parse(d.read(ec), nullptr, false);
  EXPECT_EQ(reply.value("type", ""), "error");
  EXPECT_EQ(reply.value("code", ""), "auth_failed");
  // The error message comes first and the close after it, hence a second read.
  d.read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

}  // namespace
}  // namespace zv::test
