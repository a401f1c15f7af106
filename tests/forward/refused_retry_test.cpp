/*
 * Checks when a forwarded request may be sent again and how long to pause before doing so. A
 * request goes through LocalForwarder, mayRetry judges its result, and RefusedRetry supplies the
 * next pause. The parameterized tests run this against local servers on both HTTP paths, which
 * must agree on the rule that a request is repeated only if no connection was made for it.
 */
#include "forward/refused_retry.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_local_server.h"

namespace zv::forward {
namespace {

using namespace std::chrono_literals;
using test::RawLocalServer;
using test::ReceivedRequest;
using test::Reply;
using Outcome = ForwardResult::Outcome;

// Both HTTP paths: the parameter says whether the lean client is on.
class RefusedRetryForwarding : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam is valid only while a parameterized test is running, so the options are built on call
  // and not as a constant.
  static LocalForwarder::Options forwarderOptions() {
    LocalForwarder::Options options;
    options.plainHTTP = GetParam();
    return options;
  }
};

// Turns the callback interface into a blocking call. The promise is shared with the callback, so a
// result arriving after the 20 s wait still has somewhere to go once this function has returned.
ForwardResult forward(LocalForwarder& fw, std::string target, std::string path = "/hook") {
  auto promise = std::make_shared<std::promise<ForwardResult>>();
  auto future = promise->get_future();
  fw.submit(ForwardRequest{"POST", std::move(target), std::move(path), {}, "body"},
            [promise](ForwardResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 20s";
    return {};
  }
  return future.get();
}

TEST(RefusedRetry, DoublesFromATenthOfASecondToTwoSeconds) {
  RefusedRetry r;
  std::vector<long> pauses;
  // The sixth pause would be 3,200 ms by doubling and is held at 2,000.
  for (int i = 0; i < 8; ++i) pauses.push_back(r.next().count());
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1600, 2000, 2000, 2000}));
  r.reset();
  EXPECT_EQ(r.next().count(), 100);
}

TEST(RefusedRetry, ServerAddressOfATarget) {
  // The port comes from the scheme when the URL names none: 80 for http, 443 for https. User, path
  // and query are dropped, and IPv6 brackets stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},   {"http://localhost", "localhost:80"},
      {"https://app.test/hooks", "app.test:443"},     {"http://[::1]:8080/x?y", "[::1]:8080"},
      {"http://[::1]/x", "[::1]:80"},                 {"http://user@h:81/", "h:81"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(serverAddress(target), want) << target;
}

// Only a failure before anything left may be sent again.
TEST_P(RefusedRetryForwarding, OnlyAConnectionNeverMadeAllowsAnotherAttempt) {
  test::ClosedPort closedPort;
  const int closed = closedPort.port();
  RawLocalServer readsThenCloses([](const ReceivedRequest&) {
    Reply r;
    r.pieces.push_back({100ms, ""});
    return r;
  });
  RawLocalServer serverError([](const ReceivedRequest&) { return Reply::http(503, {}, "busy"); });
  RawLocalServer silent([](const ReceivedRequest&) { return Reply::silent(); });
  // The first server has already received the request by the time the redirect leads to the closed
  // port, so that later refusal must not allow a retry.
  RawLocalServer redirectsToClosed([closed](const ReceivedRequest&) {
    return Reply::http(307, {{"Location", "http://127.0.0.1:" + std::to_string(closed) + "/next"}});
  });
  LocalForwarder::Options quick = forwarderOptions();
  // Bounds the wait on the silent server, yet stays well above the 100 ms the closing server
  // takes.
  quick.timeout = 500ms;
  LocalForwarder fw(quick);

  struct Case {
    std::string name, target;
    Outcome outcome;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed), Outcome::noResponse, true},
      {"read, then closed", readsThenCloses.url(), Outcome::noResponse, false},
      {"5xx", serverError.url(), Outcome::response, false},
      {"time-out", silent.url(), Outcome::noResponse, false},
      {"refused after a redirect", redirectsToClosed.url(), Outcome::noResponse, false},
      {"not built", "http://127.0.0.1:" + std::to_string(closed) + "\x01", Outcome::notBuilt, false},
  };
  for (const auto& c : cases) {
    ForwardResult r = forward(fw, c.target);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.error;
    EXPECT_EQ(mayRetry(r), c.retry) << c.name << ": " << r.error;
  }
  // A single request here shows that neither path resends by itself after the connection closes.
  EXPECT_EQ(readsThenCloses.requests().size(), 1u);
}

TEST_P(RefusedRetryForwarding, AServerThatStartsLateGetsTheRequestOnce) {
  test::ClosedPort closed;
  const int port = closed.port();
  std::unique_ptr<RawLocalServer> server;
  std::thread starter([&] {
    std::this_thread::sleep_for(700ms);
    server = std::make_unique<RawLocalServer>([](const ReceivedRequest&) { return Reply::http(200, {}, "ok"); }, closed);
  });
  LocalForwarder fw(forwarderOptions());
  RefusedRetry retry;
  int attempts = 0;
  ForwardResult r;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ++attempts;
    r = forward(fw, "http://127.0.0.1:" + std::to_string(port));
    // The 10 s bound ends the loop if the server never comes up; the checks below then report the
    // last result.
    if (!mayRetry(r) || std::chrono::steady_clock::now() - start > 10s) break;
    std::this_thread::sleep_for(retry.next());
  }
  // The thread writes the server pointer, so it must be joined before that pointer is read below.
  starter.join();
  EXPECT_EQ(r.outcome, Outcome::response) << r.error;
  EXPECT_EQ(r.status, 200);
  // 100 + 200 + 400 ms of pauses pass before the server is up at 700 ms.
  EXPECT_GE(attempts, 4);
  // Attempts fall at about 0, 100, 300, 700 and 1,500 ms. The fourth races with the server's
  // start, the fifth normally gets through, and a sixth is allowed for slow machines.
  EXPECT_LE(attempts, 6);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RefusedRetryForwarding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Lean" : "Curl"; });

}  // namespace
}  // namespace zv::forward
