// `zendrova logs --follow`: polls every two seconds, prints each new event
// once, oldest first, keeps going through failed polls and ends cleanly on
// Ctrl+C or a termination request.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/account_fixture.h"
#include "support/child_process.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The parts are joined as plain text with no JSON escaping, so id and status must not hold quotes
// or backslashes. second needs two digits: "05" gives 12:00:05Z. The --json test expects the keys
// back in this order.
std::string event(const std::string& id, const std::string& status, const std::string& second) {
  return R"({"id":")" + id + R"(","endpoint_id":"ep_1","status":")" + status +
         R"(","source_ip":"203.0.113.9","content_type":"","idempotency_key":"","created_at":"2024-05-01T12:00:)" +
         second + R"(Z"})";
}

// A comma goes in front of an event only once out has text, so {e2, e1} gives one comma and an
// empty list gives {"data":[]}. The order is kept; callers put the newest event first.
std::string batch(std::initializer_list<std::string> events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : ",") + e;
  return R"({"data":[)" + out + "]}";
}

const std::string e1 = event("evt_0001-aaaa", "delivered", "01");
const std::string e2 = event("evt_0002-bbbb", "failed", "02");
const std::string e3 = event("evt_0003-cccc", "received", "03");
const std::string e4 = event("evt_0004-dddd", "pending", "04");
const std::string e5 = event("evt_0005-eeee", "rate_limited", "05");
const std::string e6 = event("evt_0006-ffff", "processing", "06");

// Printed before the first fetch, with --json too, so even a run whose first fetch fails has it on
// standard output.
const std::string header = "Following events (Ctrl+C to stop)...\n\n";

class LogsFollow : public AccountCommandTest {
 protected:
  // The child starts polling by itself, so the relay's answers must be set up before this call,
  // and a test must wait for output or a request before it sends a signal.
  ChildProcess follow(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"logs", "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess(ZV_BINARY, args, env());
  }
};

TEST_F(LogsFollow, PrintsEachNewEventOnceAndPollsThroughFailures) {
  logIn();
  // One answer per poll, in order; later polls see the last list again.
  relay_.script("GET", "/v1/events", Answer::json(200, batch({})));
  relay_.script("GET", "/v1/events", Answer::json(200, batch({e2, e1})));
  // e1 and e2 were printed after the poll before, so only e3 and e4 may be added now.
  relay_.script("GET", "/v1/events", Answer::json(200, batch({e4, e3, e2, e1})));
  relay_.script("GET", "/v1/events", Answer::json(500, R"({"error":"boom"})"));
  // With e1 to e4 missing from the list, both e5 and e6 must count as new.
  relay_.script("GET", "/v1/events", Answer::json(200, batch({e6, e5})));  // the remembered event is gone
  relay_.setEvents("[" + e6 + "," + e5 + "]");

  auto child = follow({"-n", "5", "-e", "ep_1"});
  // At one poll every two seconds the fifth answer, which brings e6, is due after about eight
  // seconds.
  ASSERT_TRUE(child.waitForOut("12:00:06", 30s)) << child.out() << child.err();
  // A sixth request means the command went on after its last new event. It also gives the query
  // checks below at least six entries to read.
  ASSERT_TRUE(relay_.waitForRequests("GET", "/v1/events", 6, 10s));
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.waitExit(10s), 130);

  // An exact comparison shows the order and the absence of repeats at once. pending has no colour
  // code in front, but the reset code still follows it.
  EXPECT_EQ(child.out(), header +
                             "12:00:01 \x1b[32mdelivered\x1b[0m evt_0001 203.0.113.9\n"
                             "12:00:02 \x1b[31mfailed\x1b[0m evt_0002 203.0.113.9\n"
                             "12:00:03 \x1b[36mreceived\x1b[0m evt_0003 203.0.113.9\n"
                             "12:00:04 pending\x1b[0m evt_0004 203.0.113.9\n"
                             "12:00:05 \x1b[33mrate_limited\x1b[0m evt_0005 203.0.113.9\n"
                             "12:00:06 \x1b[36mprocessing\x1b[0m evt_0006 203.0.113.9\n");
  EXPECT_EQ(child.err(), "Error fetching events: API error (500): {\"error\":\"boom\"}\n");

  // The limit flag has no say here: 10 at first, 20 after that.
  const auto sent = relay_.requestsTo("GET", "/v1/events");
  EXPECT_EQ(sent[0].query, "per_page=10&endpoint=ep_1");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].query, "per_page=20&endpoint=ep_1");
}

TEST_F(LogsFollow, JSONLinesAndATerminationRequest) {
  logIn();
  // setEvents takes the bare array, while batch() wraps it in a data object.
  relay_.setEvents("[" + e2 + "," + e1 + "]");
  auto child = follow({"--json"});
  ASSERT_TRUE(child.waitForOut("evt_0002", 10s)) << child.out() << child.err();
  ::kill(child.pid(), SIGTERM);
  // SIGTERM is 15, so the exit code is 143, against 130 (128 + 2) for Ctrl+C.
  EXPECT_EQ(child.waitExit(10s), 128 + SIGTERM);
  EXPECT_EQ(child.out(), header +
                             R"({"id":"evt_0001-aaaa","endpoint_id":"ep_1","status":"delivered",)"
                             R"("source_ip":"203.0.113.9","content_type":"","idempotency_key":"",)"
                             R"("created_at":"2024-05-01T12:00:01Z"})"
                             "\n"
                             R"({"id":"evt_0002-bbbb","endpoint_id":"ep_1","status":"failed",)"
                             R"("source_ip":"203.0.113.9","content_type":"","idempotency_key":"",)"
                             R"("created_at":"2024-05-01T12:00:02Z"})"
                             "\n");
}

TEST_F(LogsFollow, CtrlCEndsItEvenWhileAPollIsWaitingForTheServer) {
  logIn();
  // One good answer gets the command past its first fetch, where a failure would end it; the poll
  // after that is left hanging.
  relay_.script("GET", "/v1/events", Answer::json(200, batch({e1})));
  relay_.scriptAlways("GET", "/v1/events", Answer::never());
  auto child = follow();
  ASSERT_TRUE(relay_.waitForRequests("GET", "/v1/events", 2, 10s));
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.waitExit(5s), 130);
  EXPECT_EQ(child.out(), header + "12:00:01 \x1b[32mdelivered\x1b[0m evt_0001 203.0.113.9\n");
  // A request broken off by the signal must not be reported as a failed fetch.
  EXPECT_EQ(child.err(), "");
}

TEST_F(LogsFollow, NoColourLeavesTheLinesPlain) {
  logIn();
  relay_.scriptAlways("GET", "/v1/events", Answer::json(200, batch({e2, e1})));
  auto vars = env();
  vars["NO_COLOR"] = "1";
  // follow() has no parameter for variables, so the child is started directly here.
  ChildProcess child(ZV_BINARY, {"logs", "-f"}, vars);
  ASSERT_TRUE(child.waitForOut("evt_0002", 10s)) << child.out() << child.err();
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.waitExit(5s), 130);
  EXPECT_EQ(child.out(), header + "12:00:01 delivered evt_0001 203.0.113.9\n12:00:02 failed evt_0002 203.0.113.9\n");
}

TEST_F(LogsFollow, AFailedFirstFetchEndsTheCommand) {
  logIn();
  relay_.script("GET", "/v1/events", Answer::json(502, "bad gateway"));
  auto child = follow();
  // No signal is sent: the command has to end by itself instead of polling on.
  EXPECT_EQ(child.waitExit(10s), 1);
  EXPECT_EQ(child.out(), header);
  // The message comes twice: with "Error: " before the usage text, and bare as the last line after
  // it.
  EXPECT_TRUE(child.err().starts_with("Error: API error (502): bad gateway\nUsage:")) << child.err();
  EXPECT_TRUE(child.err().ends_with("\nAPI error (502): bad gateway\n")) << child.err();
}

}  // namespace
}  // namespace zv::test
