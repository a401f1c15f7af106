// `zendrova listen` end to end: relay, tunnel, local server and console.
#include <algorithm>

#include "base/platform/platform.h"
#include "integration/tunnel_fixture.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

using nlohmann::json;

// Follows one delivery the whole way: upgrade request, auth message, signed delivery, local
// request, signed answer, console lines and the stored daemon identity.
TEST_F(TunnelTest, SignedDeliveryIsForwardedAndAnsweredOnce) {
  // The auth reply carries a session key, so deliveries must be signed from here on and answers
  // are signed too. It is set before the child connects.
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  local.setHandler([](const RecordedRequest&) {
    // The answer is built to hit two limits: a header given twice, and a body of 100000 bytes,
    // which is more than the relay gets back.
    return LocalAnswer{201, {{"X-Multi", "first"}, {"X-Multi", "second"}, {"content-type", "text/plain"}},
                       std::string(100000, 'x'), {}};
  });
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);

  auto up = p->upgradeRequest();
  // Falls back to the target without its query when the recorded path is empty.
  EXPECT_EQ(up.path.empty() ? up.target.substr(0, up.target.find('?')) : up.path, "/v1/tunnel/connect");
  EXPECT_EQ(up.header("X-Daemon-Name"), "box-1");
  EXPECT_EQ(up.header("X-Daemon-OS"), std::string(platform::osName()) + "/amd64");
  EXPECT_EQ(up.header("X-Daemon-Version"), "0.1.0");
  EXPECT_FALSE(up.header("X-Daemon-Hostname").empty());
  // The access token travels in the first message after the upgrade, not in a header.
  EXPECT_FALSE(up.hasHeader("Authorization"));
  auto auth = json::parse(p->authMessage());
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["token"], relay.currentTokens().accessToken);
  EXPECT_TRUE(auth["system_info"].is_object());

  // The header names are sent in lower case, and the local server must see them as Content-Type
  // and X-Github-Event.
  p->sendSigned(deliverMessage("dlv_1", "POST", "/hooks/stripe?x=1", R"({"a":1})",
                               {{"content-type", "application/json"}, {"x-github-event", "push"}}));
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  auto req = local.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/hooks/stripe?x=1");
  EXPECT_EQ(req.body, R"({"a":1})");
  auto names = std::vector<std::string>();
  for (auto& [k, v] : req.headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Github-Event"), names.end());

  auto msgs = p->waitForMessages(1, 10s);
  ASSERT_GE(msgs.size(), 1u);
  // Heartbeats may arrive too; the answer is the one deliver_resp.
  std::vector<std::string> answers;
  for (auto& m : msgs) {
    if (json::parse(m).value("type", "") == "deliver_resp") answers.push_back(m);
  }
  ASSERT_EQ(answers.size(), 1u);
  const std::string& raw = answers[0];
  EXPECT_EQ(raw.back(), '\n');
  // The signature is checked on the raw text as received, including its final newline, not on a
  // parsed and rewritten copy.
  EXPECT_TRUE(relayVerify(raw, kSessionKey));
  auto resp = parseOrdered(raw);
  // The keys must come in alphabetical order. The nonce, sig and ts keys belong to signing; the
  // answer in the next test, sent without a session key, lacks them.
  EXPECT_EQ(keysOf(resp), (std::vector<std::string>{"body", "delivery_id", "duration_ms", "headers", "nonce",
                                                    "sig", "status_code", "ts", "type"}));
  EXPECT_EQ(resp["delivery_id"], "dlv_1");
  EXPECT_EQ(resp["status_code"], 201);
  // Of the two X-Multi values only the first is passed back.
  EXPECT_EQ(resp["headers"]["X-Multi"], "first");
  EXPECT_EQ(resp["headers"]["Content-Type"], "text/plain");
  // The 100000-byte body is cut to 65536 bytes, that is 64 KiB.
  EXPECT_EQ(resp["body"].get<std::string>().size(), 65536u);
  EXPECT_TRUE(resp["duration_ms"].is_number_integer());

  // The console is another process's output and may lag behind the answer, so the test waits for
  // the last line before it copies the text.
  ASSERT_TRUE(child->waitForOut("[delivered]", 10s)) << child->out();
  std::string out = child->out();
  EXPECT_TRUE(out.starts_with("Forwarding webhooks to http://127.0.0.1:" + std::to_string(local.port()) +
                              "\nConnecting to ws://127.0.0.1:" + std::to_string(relay.port()) +
                              "/v1/tunnel/connect\n\n"))
      << out;
  EXPECT_NE(out.find("\x1b[32m[connected]\x1b[0m tunnel established as \"box-1\" (daemon=dmn_test_1, secure="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[36m[received]\x1b[0m POST /hooks/stripe?x=1 (event=evt_dlv_1)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[32m[delivered]\x1b[0m POST /hooks/stripe?x=1 -> 201 ("), std::string::npos) << out;
  // The daemon identity given by the server is stored.
  EXPECT_NE(readWholeFile(credentialsPath()).find("\"daemon_id\": \"dmn_test_1\""), std::string::npos);
}

// No session key is set here, so the plain message is accepted and the answer has no signing keys.
// A 500 still counts as delivered, since the local server did answer; only the colour changes.
TEST_F(TunnelTest, ServerErrorStatusIsDeliveredInRed) {
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{500, {}, "boom", {}}; });
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("dlv_500", "post", "/x", "").dump());
  auto msgs = p->waitForMessages(1, 10s);
  ASSERT_EQ(msgs.size(), 1u);
  auto resp = parseOrdered(msgs[0]);
  EXPECT_EQ(keysOf(resp),
            (std::vector<std::string>{"body", "delivery_id", "duration_ms", "headers", "status_code", "type"}));
  EXPECT_EQ(resp["status_code"], 500);
  // The method is forwarded as it was sent, without being changed to upper case.
  EXPECT_EQ(local.requests().at(0).method, "post");
  ASSERT_TRUE(child->waitForOut("\x1b[31m[delivered]\x1b[0m post /x -> 500 (", 10s)) << child->out();

}

TEST_F(TunnelTest, RefusedLocalPortIsAnsweredWithStatusZero) {
  storeLogin();
  // Opens a local server just to get a port number, then closes it at the end of the block, so
  // connecting to that port should be refused.
  std::uint16_t closedPort;
  {
    LocalTarget gone;
    closedPort = gone.port();
  }
  // The child is started by hand because it has to be given closedPort.
  auto vars = home.env();
  auto child = std::make_unique<ChildProcess>(
      ZV_BINARY, std::vector<std::string>{"listen", "--host", "127.0.0.1", "--port", std::to_string(closedPort)}, vars);
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("dlv_2", "POST", "/y", "").dump());
  auto msgs = p->waitForMessages(1, 10s);
  ASSERT_EQ(msgs.size(), 1u);
  auto resp = parseOrdered(msgs[0]);
  // Status 0 with null headers, an empty body and an error text is how a failed forward is told
  // apart from any real HTTP answer.
  EXPECT_EQ(resp["status_code"], 0);
  EXPECT_TRUE(resp["headers"].is_null());
  EXPECT_EQ(resp["body"], "");
  ASSERT_TRUE(resp.contains("error"));
  EXPECT_FALSE(resp["error"].get<std::string>().empty());
  ASSERT_TRUE(child->waitForOut("\x1b[31m[failed]\x1b[0m POST /y (", 10s)) << child->out();
}

// Sends three messages that must be dropped and then a good one. The good one goes last, so that
// its [delivered] line tells the test when to look at the output.
TEST_F(TunnelTest, UnsignedOrBadMessagesAreDroppedWithASessionKey) {
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("unsigned", "POST", "/a", "").dump());
  auto wrong = deliverMessage("wrong", "POST", "/b", "");
  // The nonce has 32 characters and the time is current, which leaves the made-up signature as the
  // reason to refuse the message.
  wrong["nonce"] = std::string(32, 'a');
  wrong["ts"] = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  wrong["sig"] = std::string(64, 'b');
  p->send(wrong.dump());
  auto badHeaders = deliverMessage("badheaders", "POST", "/c", "");
  // This message is signed correctly but has a number as a header value, so it passes the
  // signature check and fails in parsing.
  badHeaders["headers"] = {{"X-Count", 5}};
  p->sendSigned(badHeaders);
  p->sendSigned(deliverMessage("good", "POST", "/d", ""));

  ASSERT_TRUE(child->waitForOut("[delivered]", 10s)) << child->out();
  std::string out = child->out();
  // Two rejections are expected, for "unsigned" and "wrong". The bad headers give a parse error
  // instead.
  EXPECT_EQ(countOf(out, "\x1b[31m[security]\x1b[0m rejected message with invalid signature\n"), 2u) << out;
  EXPECT_NE(out.find("\x1b[31m[error]\x1b[0m failed to parse deliver message: "), std::string::npos) << out;
  auto msgs = p->waitForMessages(1, 5s);
  std::size_t answers = 0;
  for (auto& m : msgs) {
    auto j = json::parse(m);
    if (j["type"] == "deliver_resp") {
      ++answers;
      EXPECT_EQ(j["delivery_id"], "good");
    }
  }
  EXPECT_EQ(answers, 1u);
  // One request in all: none of the dropped messages reached the local server.
  EXPECT_EQ(local.requestCount(), 1u);
}

TEST_F(TunnelTest, SignedPingGetsSignedAnswer) {
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  p->sendSigned({{"type", "ping"}, {"ping_id", "png_1234567890"}});
  auto msgs = p->waitForMessages(1, 10s);
  ASSERT_EQ(msgs.size(), 1u) << child->err();
  EXPECT_TRUE(relayVerify(msgs[0], kSessionKey));
  auto resp = parseOrdered(msgs[0]);
  EXPECT_EQ(resp["type"], "ping_resp");
  EXPECT_EQ(resp["ping_id"], "png_1234567890");
  EXPECT_EQ(resp["system_info"]["pid"], child->pid());
  ASSERT_TRUE(child->waitForOut("\x1b[35m[ping]\x1b[0m responded to ping png_1234\n", 10s)) << child->out();
}

// An error message from the server is printed and nothing more. The delivery sent right after it
// must still go through.
TEST_F(TunnelTest, ServerErrorMessageKeepsTheConnection) {
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(R"({"type":"error","code":"rate_limited","message":"slow down"})");
  p->send(deliverMessage("after", "POST", "/after", "").dump());
  ASSERT_TRUE(child->waitForOut("[delivered]", 10s)) << child->out();
  EXPECT_NE(child->out().find("\x1b[31m[error]\x1b[0m rate_limited: slow down\n"), std::string::npos);
  // A count of one shows that the delivery used the first connection, not a new one made after the
  // error.
  EXPECT_EQ(tunnel.connectionCount(), 1u);
}

TEST_F(TunnelTest, ManySlowDeliveriesRunAtTheSameTime) {
  // Each local answer is held back for one second, so handling them in turn would take about 100
  // seconds.
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 1000ms}; });
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) p->send(deliverMessage("d" + std::to_string(i), "POST", "/slow", "").dump());
  // The wait is longer than the 20-second limit below, so a slow run can still collect its answers
  // and fail with a measured time.
  auto msgs = p->waitForMessages(100, 30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(msgs.size(), 100u);
  // One second each, side by side: far below the hundred seconds of one at a time.
  EXPECT_LT(took, 20s) << took.count() << " ms";
  // Puts the measured time in the test report, where a slowdown shows before it reaches the limit.
  RecordProperty("hundred_slow_deliveries_ms", std::to_string(took.count()));
}

}  // namespace
}  // namespace zv::test
