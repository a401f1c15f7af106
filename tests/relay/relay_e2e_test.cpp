// zendrova-relay end to end: the real relay, the real zendrova and the
// sample receiver, each a child process.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include <csignal>

#include "relay/relay_fixture.h"
#include "support/raw_local_server.h"

namespace zv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

TEST_F(RelayTest, WebhookTravelsThroughTheTunnelAndTheAnswerComesBack) {
  startRelay();
  startReceiver();
  const std::string password = demoPassword();
  // Stops here on an empty password, which would also make the search for it in the relay's output
  // meaningless: an empty string is found in any text.
  ASSERT_FALSE(password.empty());

  RunResult in = login(password);
  ASSERT_EQ(in.exitCode, 0) << in.out << in.err;
  EXPECT_THAT(in.out, HasSubstr("  Login successful!\n"));
  EXPECT_THAT(in.out, Not(HasSubstr("Password:")));
  // The file holds the access and refresh tokens, so only its owner may read or write it.
  EXPECT_EQ(fileMode(credentialsPath()), 0600u);
  EXPECT_FALSE(storedLogin().value("tenant_id", "").empty()) << "the tenant comes from the access token";

  auto daemon = listen();
  // The call blocks until the answer has come back through the tunnel, so the receiver and the
  // daemon must both be running before it.
  auto res = client->Post("/hooks/github/push?ref=main", {{"X-GitHub-Event", "push"}}, R"({"action":"opened"})",
                          "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // A header set by the local receiver has to survive the way back to the sender.
  EXPECT_EQ(res->get_header_value("X-Sample-Receiver"), "zendrova-relay");
  json answer = json::parse(res->body, nullptr, false);
  // The relay removes "/hooks/github" and forwards the rest with its query:
  // "/hooks/github/push?ref=main" arrives as "/push?ref=main".
  EXPECT_EQ(answer.value("path", ""), "/push?ref=main");
  // {"action":"opened"} is 19 bytes: two quoted words of 8 each, two braces and a colon.
  EXPECT_EQ(answer.value("bytes", 0), 19);
  EXPECT_TRUE(receiver->waitForOut("[sample-receiver] POST /push?ref=main (application/json, 19 bytes)", 10s))
      << receiver->out();
  EXPECT_TRUE(daemon->waitForOut("[delivered]", 10s)) << daemon->out();

  json events = restData("/v1/events?per_page=5&endpoint=github");
  ASSERT_TRUE(events.is_array());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("status", ""), "delivered");
  EXPECT_EQ(events[0].value("content_type", ""), "application/json");

  // The account command shows the same event, once it is built.
  RunResult logs = home.run({"logs"});
  // Skipped for as long as the command reports that it is not implemented.
  if (logs.err.find("not implemented") == std::string::npos) {
    EXPECT_THAT(logs.out, HasSubstr("delivered"));
  }

  // Neither the password nor a token ever shows in the relay's output.
  const std::string relayOutput = relay->out() + relay->err();
  EXPECT_THAT(relayOutput, Not(HasSubstr(password)));
  // The default is "-" because an empty one would be found in any output.
  EXPECT_THAT(relayOutput, Not(HasSubstr(storedLogin().value("access_token", "-"))));
  EXPECT_THAT(relayOutput, Not(HasSubstr(storedLogin().value("refresh_token", "-"))));
}

TEST_F(RelayTest, LoginFailuresAreClearAndStoreNothing) {
  startRelay();
  RunResult wrong = login("not-the-password");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_THAT(wrong.err, HasSubstr("invalid email or password"));

  // A correct password is piped in, so the missing --email is the only reason left to fail.
  RunResult noEmail = home.run({"login", "--server", url, "--password-stdin"}, demoPassword());
  EXPECT_EQ(noEmail.exitCode, 1);
  EXPECT_THAT(noEmail.err, HasSubstr("--password-stdin requires --email"));

  // A password made only of white space counts as none.
  RunResult empty = home.run({"login", "--server", url, "--email", "demo@example.com", "--password-stdin"}, " \n");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_THAT(empty.err, HasSubstr("password is required"));
  // Checked after all three attempts, so none of them may have left a credentials file behind.
  EXPECT_FALSE(std::filesystem::exists(credentialsPath()));
}

TEST_F(RelayTest, WithoutADaemonTheSenderGets503AndTheEventFails) {
  startRelay();
  // Logging in opens no tunnel, so the relay has an account whose events can be read but no daemon
  // to deliver to.
  ASSERT_EQ(login(demoPassword()).exitCode, 0);
  auto res = client->Post("/hooks/github", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  json body = json::parse(res->body, nullptr, false);
  EXPECT_EQ(body["error"].value("code", ""), "no_daemon");
  json events = restData("/v1/events?per_page=1");
  // The event is recorded even though it could not be delivered.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("status", ""), "failed");
}

TEST_F(RelayTest, OverTheRateLimitTheSenderGets429AndTheEventIsRateLimited) {
  startRelay();
  ASSERT_EQ(login(demoPassword()).exitCode, 0);
  // "stripe" takes 5 per second: of 12 quick requests at least 2 are refused
  // even if they straddle two seconds.
  int limited = 0;
  for (int i = 0; i < 12; ++i) {
    auto res = client->Post("/hooks/stripe", "{}", "application/json");
    ASSERT_TRUE(res);
    // No daemon runs, so accepted requests are not delivered either. Only 429 marks a refusal by
    // the limit.
    if (res->status == 429) {
      ++limited;
      EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    }
  }
  // Two seconds let at most 5 + 5 = 10 requests through, leaving 2 of the 12. Within a single
  // second 7 would be refused.
  EXPECT_GE(limited, 2);
  json events = restData("/v1/events?per_page=20&endpoint=stripe");
  // Refused requests are recorded as well, so all 12 appear, and the page size of 20 leaves room
  // for them.
  ASSERT_EQ(events.size(), 12u);
  int recorded = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& e : events) recorded += e.value("status", "") == "rate_limited";
  EXPECT_EQ(recorded, limited);
}

TEST_F(RelayTest, AnExpiredAccessTokenIsRefreshedAndTheOldRefreshTokenIsSpent) {
  startRelay({"--token-ttl", "2"});
  startReceiver();
  ASSERT_EQ(login(demoPassword()).exitCode, 0);
  const json first = storedLogin();
  // One second longer than the token's lifetime of 2 s, so the stored access token has expired
  // when the daemon starts.
  std::this_thread::sleep_for(3s);

  auto daemon = listen();
  // Read again after listen(), because starting the daemon is what replaces the stored tokens.
  // Both must differ from the first login, as a refresh also hands out a new refresh token.
  const json now = storedLogin();
  EXPECT_NE(now.value("access_token", ""), first.value("access_token", ""));
  EXPECT_NE(now.value("refresh_token", ""), first.value("refresh_token", ""));
  auto res = client->Post("/hooks/github", "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Presents the refresh token from the first login again. It was used up by the daemon's refresh,
  // so the relay has to reject it.
  auto reused = client->Post("/v1/auth/refresh", json{{"refresh_token", first.value("refresh_token", "")}}.dump(),
                             "application/json");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 401);
}

TEST_F(RelayTest, BadRequestsGetClearErrorsAndTheRelayKeepsServing) {
  // The small limit makes the 2048-byte body in the table too large.
  startRelay({"--max-body", "1024"});
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/nowhere", "", 404, "not_found"},
      {"GET", "/v1/auth/login", "", 405, "method_not_allowed"},
      {"POST", "/v1/auth/login", "{not json", 400, "invalid_json"},
      {"POST", "/v1/auth/login", R"({"email":1,"password":"x"})", 400, "invalid_request"},
      {"POST", "/v1/auth/refresh", R"({"refresh_token":"made-up"})", 401, "unauthorized"},
      {"GET", "/v1/endpoints", "", 401, "unauthorized"},
      {"GET", "/v1/tunnel/connect", "", 400, "websocket_required"},
      {"POST", "/hooks/nope", "{}", 404, "endpoint_not_found"},
      {"POST", "/hooks/github", std::string(2048, 'x'), 413, "body_too_large"},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that no connection state left by one error reaches the next
    // request.
    auto local = std::make_unique<httplib::Client>("127.0.0.1", portOfURL(url));
    // Every method other than GET is sent as a POST, so a row with another method would need a
    // branch of its own.
    auto res = std::string(c.method) == "GET" ? local->Get(c.path) : local->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << ": " << res->body;
    json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["error"].value("code", ""), c.code) << res->body;
  }
  auto bearer = client->Get("/v1/endpoints", {{"Authorization", "Bearer not.a.token"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 401);
  // The same process must still answer after all the errors above.
  auto alive = client->Get("/healthz");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  // The relay logs before it answers, but its standard error reaches this
  // process through a pipe that may not have been read yet.
  EXPECT_TRUE(relay->waitForErr("body over 1024 bytes", 10s)) << relay->err();
}

TEST_F(RelayTest, ARestartKeepsTheLoginEndpointsAndEvents) {
  startRelay();
  ASSERT_EQ(login(demoPassword()).exitCode, 0);
  // Only asks for some HTTP answer: without a daemon the status is not a success, but the event is
  // stored, and that is what the restart has to keep.
  ASSERT_TRUE(client->Post("/hooks/github", "{}", "application/json"));
  // Killed, not asked to stop, so whatever is found afterwards had already been written to the
  // data folder.
  relay->kill();
  startRelay();
  // Uses the login from before the restart, which shows that the relay still accepts its tokens.
  json endpoints = restData("/v1/endpoints");
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].value("slug", ""), "github");
  EXPECT_EQ(restData("/v1/events?per_page=5").size(), 1u);
  // Finding the existing user is what keeps the new process from creating it again.
  EXPECT_THAT(relay->out(), Not(HasSubstr("Created the demo user")));
}

// SIGTERM while deliveries wait for the daemon's answer (the local server
// never answers): the relay ends with status 0, not in the middle of
// freeing what the waiting deliveries hold.
TEST_F(RelayTest, StoppedWhileDeliveriesWaitItEndsCleanly) {
  startRelay();
  RawLocalServer slow([](const ReceivedRequest&) { return Reply::silent(); });
  // Must be set before listen(), so that the daemon forwards to the silent server and not to the
  // sample receiver.
  receiverPort = slow.port();
  ASSERT_EQ(login(demoPassword()).exitCode, 0);
  auto daemon = listen();
  const int port = portOfURL(url);
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    // Copies the port and the index, as the loop changes `i` while the threads run. Each thread
    // has its own client and blocks in its request.
    senders.emplace_back([port, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      (void)c.Post("/hooks/github/wait-" + std::to_string(i), "{}", "application/json");
    });
  }
  // Makes sure all three deliveries are in progress before the signal. It must not be a fatal
  // check: returning here would destroy threads that were not joined, which ends the whole test
  // program.
  EXPECT_TRUE(slow.waitForRequests(3, 15s));
  ::kill(relay->pid(), SIGTERM);
  auto code = relay->waitExit(15s);
  // Joined before the fatal check below for the same reason. The senders return once the relay
  // ends their connections, or at the latest on their read timeout.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(code.has_value()) << "the relay did not stop";
  EXPECT_EQ(*code, 0) << relay->err();
  // This text appears only in builds with the sanitizer, where it would reveal memory used after
  // it was freed during shutdown.
  EXPECT_THAT(relay->err(), Not(HasSubstr("ERROR: AddressSanitizer")));
}

}  // namespace
}  // namespace zv::test
