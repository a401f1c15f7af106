// What `listen` does when the relay, the network in between or the access
// token misbehave: it must neither crash nor hang, answer nothing with a
// stale session, and keep serving once the fault is gone.
#include <string>

#include "integration/tunnel_fixture.h"
#include "support/connect_proxy.h"

namespace zv::test {
namespace {

using nlohmann::json;

// A name no resolver knows: only a proxy can reach it.
std::string unresolvableServer(const TestRelay& relay) { return "http://relay.invalid:" + std::to_string(relay.port()); }

// Each test stores a login, starts `listen` as a child process and plays the relay's side of the
// tunnel through peer(n), the connection with that index. Deliveries sent by a peer go through the
// child to the local server, and the answers come back to the same peer as deliver_resp messages.
// Auth replies and token checks are set before listen(), because the child connects as soon as it
// starts. The tests wait on the child's output or on received messages, and pause for a fixed time
// only to show that nothing further arrives.
class FaultInjectionTest : public TunnelTest {
 protected:
  std::size_t answersIn(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    // Only deliver_resp messages count, so other traffic on the tunnel does not disturb the
    // totals. A message without a type falls back to "" and adds nothing.
    for (const auto& m : messages) n += json::parse(m, nullptr, false).value("type", "") == "deliver_resp";
    return n;
  }
};

TEST_F(FaultInjectionTest, TunnelGoesThroughAProxyWithConnect) {
  ConnectProxy proxy(relay.port());
  storeLoginFor(relay, credentialsPath(), "", unresolvableServer(relay));
  // The proxy variables exist in upper and lower case, and NO_PROXY can exempt hosts. The ones not
  // used here are given no value, so that settings of the machine running the tests cannot send
  // the tunnel another way.
  auto child = listen({}, {{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"no_proxy", std::nullopt}});
  auto p = peer();
  ASSERT_TRUE(p) << child->out() << child->err();
  ASSERT_TRUE(child->waitForOut("[connected]", 10s)) << child->out();
  p->send(deliverMessage("through-proxy", "POST", "/hook", "x").dump());
  EXPECT_EQ(answersIn(p->waitForMessages(1, 10s)), 1u);
  EXPECT_EQ(local.requestCount(), 1u) << "the local target is loopback and never proxied";
  auto lines = proxy.requestLines();
  ASSERT_FALSE(lines.empty());
  // The proxy is handed the host name, not an address, so the client must not try to resolve it
  // first. Only the last line is compared, as the proxy may have seen other requests before the
  // tunnel.
  EXPECT_EQ(lines.back(), "CONNECT relay.invalid:" + std::to_string(relay.port()) + " HTTP/1.1");
}

TEST_F(FaultInjectionTest, RefusingProxyIsReportedAndRetried) {
  ConnectProxy proxy(relay.port(), 403);
  storeLoginFor(relay, credentialsPath(), "", unresolvableServer(relay));
  auto child = listen({}, {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                           {"no_proxy", std::nullopt}});
  // Waiting for the 2s line means that two attempts have failed, so the 1s line checked next is
  // already in the output. Together they show the delay growing.
  ASSERT_TRUE(child->waitForOut("-- reconnecting in 2s", 15s)) << child->out() << child->err();
  EXPECT_NE(child->out().find("proxy: unexpected status 403 -- reconnecting in 1s"), std::string::npos)
      << child->out();
  EXPECT_GE(proxy.requestLines().size(), 2u);
  EXPECT_EQ(tunnel.connectionCount(), 0u);
}

TEST_F(FaultInjectionTest, DeliveriesInFlightWhenTheRelayDropsAreNotAnsweredOnTheNewSession) {
  const std::string firstKey(32, 'k');
  const std::string secondKey(32, 'n');
  // The replies are used in connection order. The keys differ, so a signature tells which session
  // an answer was made for.
  tunnel.scriptAuth(TunnelAuthReply::ok(firstKey));
  tunnel.scriptAuth(TunnelAuthReply::ok(secondKey));
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "late", 1500ms}; });
  storeLogin();
  auto child = listen();
  auto first = peer(0);
  ASSERT_TRUE(first);
  for (const char* id : {"old-1", "old-2", "old-3"}) first->sendSigned(deliverMessage(id, "POST", "/slow", ""));
  // All three requests must have reached the local server before the drop; otherwise some
  // deliveries might not be in flight, and the test would prove nothing about them.
  ASSERT_TRUE(local.waitForRequests(3, 10s));
  first->drop();
  auto second = peer(1);
  ASSERT_TRUE(second);
  // The held answers come back from the local server while the new session runs.
  ASSERT_TRUE(child->waitForOut("[delivered]", 10s, 3)) << child->out();
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 0ms}; });
  second->sendSigned(deliverMessage("new-1", "POST", "/fast", ""));
  auto messages = second->waitForMessages(1, 10s);
  // waitForMessages() returns on the first message. The pause gives a stale answer time to turn up
  // before the list is read again and counted.
  std::this_thread::sleep_for(300ms);
  messages = second->messages();
  ASSERT_EQ(answersIn(messages), 1u);
  for (const auto& m : messages) {
    // Every message of the new session has to verify under its own key, so one signed with the
    // first key would fail here even without an old delivery ID in it.
    EXPECT_TRUE(relayVerify(m, secondKey)) << m;
    EXPECT_EQ(m.find("old-"), std::string::npos) << m;
  }
  EXPECT_EQ(json::parse(messages.back())["delivery_id"], "new-1");
}

// Each case: what the relay sends, and the lines it must cause.
struct JunkCase {
  const char* name;
  bool binary;
  // A std::string carries its length, which lets a case contain NUL bytes. The NUL case passes 20
  // explicitly, since building it from the literal alone would stop at the first NUL, after eight
  // characters.
  std::string bytes;
  const char* expectedLine;  // nullptr: dropped without a line
};

TEST_F(FaultInjectionTest, GarbageFromTheRelayIsDroppedAndTheTunnelKeepsServing) {
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  std::string noise;
  // A fixed formula instead of a random source, so a failure can be repeated. The multiplier is
  // odd, so each run of 256 steps yields every byte value once: the first bytes are 13 and 252,
  // and 4096 bytes hold 16 such rounds.
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) & 0xff));
  const JunkCase cases[] = {
      {"binary noise", true, noise, nullptr},
      {"not JSON", false, "hello relay", nullptr},
      {"a JSON array", false, "[1,2,3]", nullptr},
      {"cut-off object", false, R"({"type":"deliver","delivery_id":)", nullptr},
      {"NUL bytes", true, std::string("{\"type\":\0\"deliver\"}", 20), nullptr},
      {"unknown type", false, R"({"type":"surprise"})", nullptr},
  };
  for (const auto& c : cases) {
    if (c.binary) {
      p->sendBinary(c.bytes);
    } else {
      p->send(c.bytes);
    }
  }
  // A deliver whose timestamp is a minute and a second old is refused.
  p->sendSigned(deliverMessage("stale", "POST", "/stale", ""), -61);
  // Sent last on the same connection, so its answer shows that the client got past all the junk
  // and the stale message before it.
  p->sendSigned(deliverMessage("good", "POST", "/good", ""));
  auto messages = p->waitForMessages(1, 10s);
  std::this_thread::sleep_for(300ms);
  messages = p->messages();
  ASSERT_EQ(answersIn(messages), 1u) << child->out();
  EXPECT_EQ(json::parse(messages.back())["delivery_id"], "good");
  // The stale delivery must not reach the local server at all; leaving it unanswered would not be
  // enough.
  ASSERT_EQ(local.requestCount(), 1u);
  EXPECT_EQ(local.requests()[0].path, "/good");
  EXPECT_NE(child->out().find("[security]\x1b[0m rejected message with invalid signature"), std::string::npos)
      << child->out();
  // A wait of 0ms only asks whether the child has ended. Together with the single connection
  // below, this shows that the junk caused neither an exit nor a reconnect.
  EXPECT_FALSE(child->waitExit(0ms)) << child->out() << child->err();
  EXPECT_EQ(tunnel.connectionCount(), 1u) << child->out();
}

// The client sets no limit of its own on incoming messages.
TEST_F(FaultInjectionTest, AMessageAboveTheRelaysOwnFrameLimitIsForwardedWhole) {
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  const std::string body(6 << 20, 'b');  // 6 MiB: the relay's own frames stop at 4
  p->sendSigned(deliverMessage("big", "POST", "/big", body));
  ASSERT_TRUE(local.waitForRequests(1, 30s)) << child->out();
  // Only the length is compared, 6 << 20 or 6291456 bytes, which is enough to notice a body that
  // was cut off.
  EXPECT_EQ(local.requests()[0].body.size(), body.size());
  EXPECT_EQ(answersIn(p->waitForMessages(1, 30s)), 1u);
}

TEST_F(FaultInjectionTest, TokenExpiringDuringARunIsRefreshedWhenTheRelayRefusesIt) {
  tunnel.checkTokens(true);
  storeLogin();
  auto child = listen();
  auto first = peer(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(child->waitForOut("[connected]", 10s)) << child->out();
  // The token has to expire before the connection is dropped. In the other order the client could
  // reconnect with the token while it was still valid, and no refresh would happen.
  relay.expireAccessToken();
  first->drop();
  // The reconnect is refused for the expired token, then made with a new one.
  auto third = peer(2);
  ASSERT_TRUE(third) << child->out();
  ASSERT_TRUE(child->waitForOut("[connected]", 10s, 2)) << child->out();
  EXPECT_EQ(json::parse(third->authMessage())["token"], relay.currentTokens().accessToken);
  EXPECT_NE(child->out().find("token refreshed, reconnecting..."), std::string::npos) << child->out();
  // The refreshed token must also be saved, so that a later start of the program does not begin
  // with the expired one.
  EXPECT_NE(readWholeFile(credentialsPath()).find(relay.currentTokens().accessToken), std::string::npos);
  third->send(deliverMessage("after-refresh", "POST", "/x", "").dump());
  EXPECT_EQ(answersIn(third->waitForMessages(1, 10s)), 1u);
}

}  // namespace
}  // namespace zv::test
