// How `listen` survives rejected tokens, lost connections and silent relays.
#include <thread>

#include "integration/tunnel_fixture.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

using nlohmann::json;

TEST_F(TunnelTest, RejectedTokenIsRefreshedAndSaved) {
  tunnel.checkTokens(true);
  storeLogin();
  // The login is stored first, so the credentials file holds a token that the relay now rejects.
  relay.expireAccessToken();
  // Read before `listen` starts, because the refresh replaces what currentTokens returns.
  auto oldToken = relay.currentTokens().accessToken;
  auto child = listen();
  // Peers count from zero. The second connection exists only once the first was rejected and the
  // token refreshed, so both auth messages can be read after this wait.
  auto second = peer(1);
  ASSERT_TRUE(second);
  auto firstAuth = json::parse(tunnel.waitForPeer(0, 1s)->authMessage());
  auto secondAuth = json::parse(second->authMessage());
  EXPECT_EQ(firstAuth["token"], oldToken);
  EXPECT_NE(secondAuth["token"], oldToken);
  EXPECT_EQ(secondAuth["token"], relay.currentTokens().accessToken);
  ASSERT_TRUE(child->waitForOut("[connected]", 10s)) << child->out();
  std::string out = child->out();
  // The two lines are searched as one text, so nothing may be printed between them.
  EXPECT_NE(out.find("\x1b[33m[auth]\x1b[0m token expired, attempting refresh...\n"
                     "\x1b[32m[auth]\x1b[0m token refreshed, reconnecting...\n"),
            std::string::npos)
      << out;
  // A rejected token takes the refresh path and must not show up as a lost connection.
  EXPECT_EQ(out.find("[disconnected]"), std::string::npos) << out;
  // The new token has to reach the file too, or the next run would start with the rejected one.
  EXPECT_NE(readWholeFile(credentialsPath()).find(relay.currentTokens().accessToken), std::string::npos);
}

TEST_F(TunnelTest, SecondRejectionEndsAnInteractiveRun) {
  // The first rejection sets off the refresh, the second answers the attempt made with the
  // refreshed token.
  tunnel.scriptAuth(TunnelAuthReply::error("invalid_token", "no"));
  tunnel.scriptAuth(TunnelAuthReply::error("invalid_token", "still no"));
  storeLogin();
  auto child = listen();
  auto code = child->waitExit(20s);
  ASSERT_TRUE(code) << child->out();
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(child->err().ends_with(
      "authentication failed after token refresh.\nRun 'zendrova login' to re-authenticate.\n"))
      << child->err();
  // Exactly two connections: after the second rejection there is no further try.
  EXPECT_EQ(tunnel.connectionCount(), 2u);
}

TEST_F(TunnelTest, LostConnectionsBackOff) {
  storeLogin();
  auto child = listen();
  // Each pass waits for connection i before ending it, so the losses happen one after the other
  // and each one lengthens the next delay: 1 s, 2 s, 4 s.
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = peer(i);
    ASSERT_TRUE(p);
    if (i == 0) {
      // Only the first loss carries a close code and reason, which the message checked below must
      // repeat. The others just break off.
      p->closeWith(1008, "policy says no");
    } else {
      p->drop();
    }
  }
  // The fourth connection comes after the third delay, so by now all three delays (7 s together)
  // have been announced.
  ASSERT_TRUE(peer(3));
  std::string out = child->out();
  EXPECT_NE(out.find("\x1b[33m[disconnected]\x1b[0m read: websocket: close 1008 (policy violation): policy says no "
                     "-- reconnecting in 1s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("-- reconnecting in 2s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("-- reconnecting in 4s\n"), std::string::npos) << out;
}

TEST_F(TunnelTest, UndecodableSessionKeyIsRefused) {
  auto bad = TunnelAuthReply::ok();
  // The blanks and the '!' lie outside the base64 alphabet, so decoding has to fail.
  bad.sessionKeyText = "not base64!";
  tunnel.scriptAuth(bad);
  storeLogin();
  auto child = listen();
  // The bad reply is scripted for one connection; the reconnect gets a usable one.
  ASSERT_TRUE(peer(1));
  ASSERT_TRUE(child->waitForOut("[connected]", 10s));
  std::string out = child->out();
  EXPECT_NE(out.find("[disconnected]\x1b[0m auth response: session key is not valid base64 -- reconnecting in 1s"),
            std::string::npos)
      << out;
  // The first, refused connection never counted as connected.
  EXPECT_EQ(countOf(out, "[connected]"), 1u);
}

TEST_F(TunnelTest, HeartbeatsAndSilentRelay) {
  // A known session key lets the test verify the heartbeat's signature itself.
  tunnel.setAuthReply(TunnelAuthReply::ok(kSessionKey));
  storeLogin();
  auto child = listen();
  auto p = peer();
  ASSERT_TRUE(p);
  auto msgs = p->waitForMessages(1, 40s);
  ASSERT_EQ(msgs.size(), 1u);
  auto hb = parseOrdered(msgs[0]);
  // The keys are compared in the order they were sent, not as a set.
  EXPECT_EQ(keysOf(hb), (std::vector<std::string>{"nonce", "sig", "ts", "type"}));
  EXPECT_EQ(hb["type"], "heartbeat");
  EXPECT_TRUE(relayVerify(msgs[0], kSessionKey));
  // Waits for the first ping frame for up to 100 x 50 ms, 5 s in all.
  for (int i = 0; i < 100 && p->pingFrames() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->pingFrames(), 1);

  // From now on nothing comes back: the client gives up 70 s after the last pong.
  p->goSilent();
  // 90 s leaves 20 s beyond the 70 s limit.
  ASSERT_TRUE(child->waitForOut("[disconnected]", 90s)) << child->out();
  EXPECT_NE(child->out().find("[disconnected]\x1b[0m read: i/o timeout -- reconnecting in 1s\n"), std::string::npos)
      << child->out();
  EXPECT_TRUE(peer(1));
}

TEST_F(TunnelTest, ServiceModeWaitsForCredentials) {
  // No login is stored yet, so the daemon starts without credentials.
  auto child = listen({}, {{"ZV_SERVICE", "1"}});
  std::string log = home.localAppData.file("zv/zv.log");
  const std::string waiting =
      "[service] credentials not found, retrying in 30s... (run 'zendrova login' to authenticate)\n";
  // Up to 200 x 50 ms, 10 s, for the daemon to create the log and write the line.
  for (int i = 0; i < 200 && readWholeFile(log).find(waiting) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The log must equal this one line, so nothing else may be logged before the login exists.
  EXPECT_EQ(readWholeFile(log), waiting);
  EXPECT_EQ(child->out(), "");
  storeLogin();
  // The daemon looks again only every 30 s, so 40 s covers one full wait and the connection after
  // it.
  auto p = tunnel.waitForPeer(0, 40s);
  ASSERT_TRUE(p);
  for (int i = 0; i < 200 && readWholeFile(log).find("[connected]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::string text = readWholeFile(log);
  EXPECT_EQ(countOf(text, waiting), 1u) << text;
  EXPECT_NE(text.find("Forwarding webhooks to http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("[connected] tunnel established as \"box-1\""), std::string::npos) << text;
  // The log gets the plain text, with no escape codes for colour.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(TunnelTest, JSONServiceModeWaitsForCredentialsWithJSONLines) {
  // The ASSERT macros return from the lambda only, so a failure here does not stop the test that
  // calls it.
  auto checkJSONLines = [](const std::string& text) {
    ASSERT_TRUE(text.ends_with("\n")) << text;
    std::size_t start = 0;
    // `start` moves past each line break found. As the text ends with one, the loop also reaches
    // the last line.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // With exceptions turned off a malformed line gives a value that is not an object, so the
      // next check fails instead of the parser throwing.
      auto line = json::parse(text.substr(start, end - start), nullptr, false);
      ASSERT_TRUE(line.is_object()) << text;
      EXPECT_EQ(line["kind"], "info") << text;
      EXPECT_EQ(line["message"],
                "credentials not found, retrying in 30s... (run 'zendrova login' to authenticate)")
          << text;
      EXPECT_TRUE(line.contains("time")) << text;
    }
  };
  {
    // Into the service log.
    auto child = listen({"--json"}, {{"ZV_SERVICE", "1"}});
    std::string log = home.localAppData.file("zv/zv.log");
    for (int i = 0; i < 200 && readWholeFile(log).find("\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    checkJSONLines(readWholeFile(log));
  }
  {
    // Onto standard output itself, when the log cannot be set up (its
    // folder's parent is a file).
    writeWholeFile(home.home.file("not-a-folder"), "");
    auto child = listen({"--json"}, {{"ZV_SERVICE", "1"}, {"LOCALAPPDATA", home.home.file("not-a-folder")}});
    ASSERT_TRUE(child->waitForOut("\n", 10s)) << child->err();
    checkJSONLines(child->out());
    EXPECT_TRUE(child->waitForErr("failed to set up service logging: ", 10s)) << child->err();
  }
}

}  // namespace
}  // namespace zv::test

namespace zv::test {
namespace {

// The same relay over TLS: the tunnel is wss and the certificate is checked.
class SecureTunnelTest : public ::testing::Test {
 protected:
  TestRelay relay{TestRelay::Options{true}};
  // Built on `relay`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  TunnelRelay tunnel{relay};
  LocalTarget local;
  IsolatedHome home;
};

TEST_F(SecureTunnelTest, TrustedCertificateConnects_UntrustedIsRefused) {
  storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
  writeWholeFile(home.home.file("relay.pem"), relay.certificatePEM());
  // Both runs share the arguments and this environment; only SSL_CERT_FILE differs between them.
  auto vars = home.env();
  std::vector<std::string> args{"listen", "--host", "127.0.0.1", "--port", std::to_string(local.port())};

  {
    auto untrusted = std::make_unique<ChildProcess>(ZV_BINARY, args, vars);
    ASSERT_TRUE(untrusted->waitForOut("[disconnected]", 20s)) << untrusted->out();
    EXPECT_NE(untrusted->out().find("websocket dial: tls: certificate verify failed"), std::string::npos)
        << untrusted->out();
    EXPECT_TRUE(untrusted->out().starts_with("Forwarding webhooks to http://127.0.0.1:"));
    EXPECT_NE(untrusted->out().find("Connecting to wss://127.0.0.1:"), std::string::npos);
  }

  vars["SSL_CERT_FILE"] = home.home.file("relay.pem");
  auto trusted = std::make_unique<ChildProcess>(ZV_BINARY, args, vars);
  ASSERT_TRUE(trusted->waitForOut("[connected]", 20s)) << trusted->out();
  // The newest connection is taken by count, so the test need not know whether the refused run
  // left any behind. "[connected]" was seen, so the count is at least 1.
  auto p = tunnel.waitForPeer(tunnel.connectionCount() - 1, 5s);
  ASSERT_TRUE(p);
  p->send(deliverMessage("tls_1", "POST", "/secure", "hi").dump());
  auto msgs = p->waitForMessages(1, 10s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0])["status_code"], 200);
}

}  // namespace
}  // namespace zv::test
