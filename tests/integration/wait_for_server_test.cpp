// `listen --wait-for-server`: deliveries whose local server is down wait for
// it, and those that wait longer than their 30 s are kept and delivered
// once it is back. The local server is stopped and started on one port.
#include <algorithm>
#include <list>
#include <thread>

#include "integration/forwarding_fixture.h"

namespace zv::test {
namespace {

// Tests reserve a port with closedPort(), run the listener against it, send deliveries through the
// peer, and later bring the server up with startOn() on that same port. The peer's view (answers)
// and the server's view (bodies) are then compared, so both a lost and a repeated delivery show
// up.
class WaitForServerTest : public ForwardingTest {
 protected:
  // A port with nothing listening on it (yet), kept for this test.
  std::uint16_t closedPort() { return held_.emplace_back().port(); }

  // Gives up the reservation before the target binds, because both use the same port number. A
  // port that closedPort() did not hand out matches no entry and is bound directly.
  std::unique_ptr<LocalTarget> startOn(std::uint16_t port, LocalTarget::Handler h = {}) {
    for (auto& held : held_) {
      if (held.port() == port) held.release();
    }
    return std::make_unique<LocalTarget>(std::move(h), port);
  }

  // A list keeps its elements in place as it grows, so no reservation moves when a test asks for
  // another port.
  std::list<HeldPort> held_;

  // Deliveries PREFIX1..PREFIXn of POST /orders (body: their number), 100 ms
  // apart so that their arrival order is plain.
  static void sendSpaced(TunnelPeer& p, const std::string& prefix, int n) {
    // The ID and the body carry the same number: prefix "d" with n = 3 sends d1, d2, d3 with
    // bodies "1", "2", "3" over about 300 ms. Order checks can then compare bodies alone.
    for (int i = 1; i <= n; ++i) {
      p.send(deliverMessage(prefix + std::to_string(i), "POST", "/orders", std::to_string(i)).dump());
      std::this_thread::sleep_for(100ms);
    }
  }

  // Waits until the peer has answers for `n` deliveries in all.
  static std::map<std::string, json> waitAnswers(TunnelPeer& p, std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waits for one message more than seen so far, not for `n` messages, since the peer may also
    // receive messages that are not answers. The 200 ms slices let the deadline be checked again
    // when nothing arrives.
    while (answers(p.messages()).size() < n && std::chrono::steady_clock::now() < deadline) {
      p.waitForMessages(p.messages().size() + 1, 200ms);
    }
    // On a timeout this returns the answers that did come, so callers must check the size
    // themselves. The map has one entry per delivery ID and therefore cannot show that an ID was
    // answered twice.
    return answers(p.messages());
  }

  static std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Continues after the end of each match, so matches do not overlap: "aa" is found twice in
    // "aaaa". `what` must not be empty, or the position would never advance.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  static std::vector<std::string> bodies(const LocalTarget& t) {
    std::vector<std::string> out;
    for (const auto& r : t.requests()) out.push_back(r.body);
    return out;
  }

  // The rows `history list --status held --json` shows, oldest first.
  std::vector<json> heldRows() {
    auto r = runZv({"history", "list", "--status", "held", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Parsing without exceptions turns bad output into a discarded value, which is not an array
    // and so yields an empty list. The exit code check above is what tells a failed command from a
    // history with nothing held.
    auto rows = json::parse(r.out, nullptr, false);
    if (!rows.is_array()) return {};
    std::vector<json> out(rows.begin(), rows.end());
    // The command lists the newest row first.
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Waits until the history shows `n` held rows (its writer batches them).
  bool waitHeldRows(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round runs the command line program again, and the count must match exactly: more than
    // `n` rows keeps it waiting too. Failed runs are recorded as test failures by heldRows() even
    // if a later round succeeds.
    while (std::chrono::steady_clock::now() < deadline) {
      if (heldRows().size() == n) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

std::string waitingLine(std::uint16_t port) {
  // The whole line with its colour codes (33 is yellow) and line break, so that counting it also
  // checks the wording.
  return "\x1b[33m[waiting]\x1b[0m POST /orders: local server at 127.0.0.1:" + std::to_string(port) +
         " is down, retrying\n";
}

TEST_F(WaitForServerTest, ShortOutageIsRetriedAndAnsweredWithTheRealAnswer) {
  const auto port = closedPort();
  storeLogin();
  auto child = listenOn(port, {"--wait-for-server"});
  auto p = peer();
  ASSERT_TRUE(p);
  // Sent without a pause, as this test matches answers by ID and does not look at the order.
  for (int i = 1; i <= 3; ++i) p->send(deliverMessage("d" + std::to_string(i), "POST", "/orders", std::to_string(i)).dump());
  ASSERT_TRUE(child->waitForOut("[waiting]", 10s, 3)) << child->out();
  // A waiting delivery must stay unanswered: an early failure sent to the relay could not be taken
  // back once the server is up.
  EXPECT_TRUE(answers(p->messages()).empty());
  // Lengthens the outage so that the listener has to keep trying beyond its first refused
  // connection.
  std::this_thread::sleep_for(1s);
  auto server = startOn(port, [](const RecordedRequest& r) { return LocalAnswer{201, {}, "took " + r.body}; });
  auto got = waitAnswers(*p, 3, 10s);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    const json& a = got["d" + std::to_string(i)];
    EXPECT_EQ(a["status_code"], 201) << a.dump();
    // Body and ID have to agree, for example "took 2" for d2, which shows that concurrent retries
    // do not mix up their answers.
    EXPECT_EQ(a["body"], "took " + std::to_string(i)) << a.dump();
    EXPECT_FALSE(a.contains("error")) << a.dump();
  }
  // Refused connections never reach the server, so three requests mean that each delivery got
  // through exactly once.
  EXPECT_EQ(server->requestCount(), 3u);
  ASSERT_TRUE(child->waitForOut("[delivered]", 5s, 3));
  const std::string out = child->out();
  // One line per delivery, however many attempts it took.
  EXPECT_EQ(occurrences(out, waitingLine(port)), 3u) << out;
  EXPECT_EQ(occurrences(out, "[failed]"), 0u) << out;
  // The match stops at the opening parenthesis, so the text that follows it is not compared.
  EXPECT_EQ(occurrences(out, "\x1b[32m[delivered]\x1b[0m POST /orders -> 201 ("), 3u) << out;
}

TEST_F(WaitForServerTest, WithoutTheFlagARefusedDeliveryFailsAtOnceAsBefore) {
  const auto port = closedPort();
  storeLogin();
  auto child = listenOn(port);
  auto p = peer();
  ASSERT_TRUE(p);
  auto got = deliverAll(*p, {deliverMessage("d1", "POST", "/orders", "x")});
  ASSERT_EQ(got.size(), 1u);
  // Status 0 with null headers and an error is how a delivery without any HTTP response is
  // reported.
  EXPECT_EQ(got["d1"]["status_code"], 0);
  EXPECT_TRUE(got["d1"]["headers"].is_null());
  EXPECT_TRUE(got["d1"].contains("error"));
  // The server comes up only after the failure was answered. If the listener still retried in
  // secret, the request would arrive during the following 1.5 s.
  auto server = startOn(port);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server->requestCount(), 0u);
  ASSERT_TRUE(child->waitForOut("[failed]", 5s));
  EXPECT_EQ(child->out().find("[waiting]"), std::string::npos) << child->out();
}

TEST_F(WaitForServerTest, AServerErrorIsAnAnswerAndNeverRetried) {
  // The server is up and answers, so 503 goes back to the relay unchanged. Only a missing server
  // starts the waiting, not an unwelcome status.
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{503, {}, "busy"}; });
  storeLogin();
  auto child = listen({"--wait-for-server"});
  auto p = peer();
  ASSERT_TRUE(p);
  auto got = deliverAll(*p, {deliverMessage("d1", "POST", "/orders", "x")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["d1"]["status_code"], 503);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(local.requestCount(), 1u);
  EXPECT_EQ(child->out().find("[waiting]"), std::string::npos) << child->out();
}

TEST_F(WaitForServerTest, EachRuleTargetIsWatchedOnItsOwn) {
  const auto down = closedPort();
  const std::string rules = files.file("rules.json");
  // Paths matching "/orders" go to the closed port, while everything else falls through to the
  // fixture's own local server, which is up.
  writeWholeFile(rules, json::array({{{"name", "orders"},
                                      {"matcher", {{"text", "/orders"}, {"fields", {"path"}}}},
                                      {"forwardTo", "127.0.0.1:" + std::to_string(down)},
                                      {"enabled", true}}})
                            .dump());
  storeLogin();
  auto child = listen({"--wait-for-server", "--rules", rules});
  auto p = peer();
  ASSERT_TRUE(p);
  // The two targets alternate, with a1 ahead of b1. A single queue for all targets would leave b1
  // and b2 stuck behind a1, and the next wait would time out.
  p->send(deliverMessage("a1", "POST", "/orders", "a1").dump());
  p->send(deliverMessage("b1", "POST", "/other", "b1").dump());
  p->send(deliverMessage("a2", "POST", "/orders", "a2").dump());
  p->send(deliverMessage("b2", "POST", "/other", "b2").dump());
  // The target that is up answers at once, the other one's wait.
  auto got = waitAnswers(*p, 2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["b1"]["status_code"], 200);
  EXPECT_EQ(got["b2"]["status_code"], 200);
  EXPECT_EQ(bodies(local), (std::vector<std::string>{"b1", "b2"}));
  auto server = startOn(down);
  // Answers add up over the life of the peer, so 4 means the two from before plus a1 and a2.
  got = waitAnswers(*p, 4, 10s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["a1"]["status_code"], 200);
  EXPECT_EQ(got["a2"]["status_code"], 200);
  // Deliveries that waited for the same target also keep their order among themselves.
  EXPECT_EQ(bodies(*server), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(WaitForServerTest, LongOutageHoldsThenRedeliversInArrivalOrder) {
  const auto port = closedPort();
  storeLogin();
  auto child = listenOn(port, {"--wait-for-server"});
  auto p = peer();
  ASSERT_TRUE(p);
  sendSpaced(*p, "d", 3);
  // After their 30 s the relay has the failure, exactly as without the flag.
  auto got = waitAnswers(*p, 3, 45s);
  ASSERT_EQ(got.size(), 3u);
  for (auto& [id, a] : got) {
    EXPECT_EQ(a["status_code"], 0) << a.dump();
    EXPECT_TRUE(a["headers"].is_null());
    EXPECT_TRUE(a.contains("error")) << a.dump();
    // The reported duration covers the whole wait. A listener that gave up at the first refusal
    // would report far less than 29000 ms, and one that overran its limit would exceed 30000.
    EXPECT_GE(a["duration_ms"].get<std::int64_t>(), 29000) << a.dump();
    EXPECT_LE(a["duration_ms"].get<std::int64_t>(), 30000) << a.dump();
  }
  ASSERT_TRUE(child->waitForOut("[held]", 5s, 3)) << child->out();
  ASSERT_TRUE(waitHeldRows(3, 5s));
  // One that comes now waits behind them.
  p->send(deliverMessage("d4", "POST", "/orders", "4").dump());
  // The fourth such line belongs to d4, as d1 to d3 printed theirs when they first found the
  // server down.
  ASSERT_TRUE(child->waitForOut("[waiting]", 5s, 4));
  auto server = startOn(port);
  ASSERT_TRUE(server->waitForRequests(4, 10s));
  // The failed answers of d1 to d3 are already in the map, so d4 brings the count to 4.
  got = waitAnswers(*p, 4, 5s);
  EXPECT_EQ(got["d4"]["status_code"], 200);
  // Leaves time for a surplus request to arrive before the exact list is compared.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bodies(*server), (std::vector<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(child->waitForOut("[redelivered]", 5s, 3));
  const std::string out = child->out();
  // Held time is counted from arrival, so after the 30 s wait it starts with a 3. The remaining
  // digits depend on timing and are left open.
  EXPECT_EQ(occurrences(out, "\x1b[32m[redelivered]\x1b[0m POST /orders -> 200 (held 3"), 3u) << out;
  EXPECT_TRUE(heldRows().empty()) << out;
  // Each redelivery is a row of its own, linked to the first.
  auto list = runZv({"history", "list", "--json", "-n", "50"});
  auto rows = json::parse(list.out);
  // Indexed by row number first, because a redelivery may be listed before the original it points
  // to.
  std::map<std::int64_t, json> byRow;
  for (const auto& r : rows) byRow[r["row"]] = r;
  std::size_t linked = 0;
  for (const auto& [row, r] : byRow) {
    // The originals and d4 have no such link. Three originals, three redeliveries and d4 fit well
    // within the 50 rows requested.
    if (!r.contains("redelivery_of")) continue;
    ++linked;
    const json& original = byRow[r["redelivery_of"].get<std::int64_t>()];
    EXPECT_EQ(original["delivery_id"], r["delivery_id"]);
    // The original row stays in the history with its hold marked as settled, which is why it no
    // longer counts as held.
    EXPECT_EQ(original["hold"], "redelivered");
    EXPECT_EQ(r["status"], 200);
  }
  EXPECT_EQ(linked, 3u) << list.out;
}

TEST_F(WaitForServerTest, HeldDeliveriesBeyondTheBoundsAreGivenUp) {
  const auto port = closedPort();
  storeLogin();
  // All three run out of their 30 s together. Only two may be held, so one is given up at once,
  // and the other two go when they reach 33 s.
  auto child = listenOn(port, {"--wait-for-server", "--hold-max", "2", "--hold-for", "33s"});
  auto p = peer();
  ASSERT_TRUE(p);
  for (int i = 1; i <= 3; ++i) p->send(deliverMessage("d" + std::to_string(i), "POST", "/orders", std::to_string(i)).dump());
  // The 50 s are enough only because the 33 s run from arrival: counted from the moment of
  // holding, the last two would end at about 63 s.
  ASSERT_TRUE(child->waitForOut("[given up]", 50s, 3)) << child->out();
  const std::string out = child->out();
  EXPECT_EQ(occurrences(out, "[given up]\x1b[0m POST /orders (held "), 3u) << out;
  // Checks how many fell to each bound, one to the count and two to the age, without fixing which
  // delivery it was.
  EXPECT_EQ(occurrences(out, "): more than 2 held\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "): held longer than 33s\n"), 2u) << out;
  EXPECT_TRUE(heldRows().empty());
  // A server that appears afterwards must get nothing, since given up is final.
  auto server = startOn(port);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(WaitForServerTest, ReleaseAndDropFromTheConsoleAndHeldOnesSurviveARestart) {
  const auto port = closedPort();
  storeLogin();
  auto child = listenOn(port, {"--wait-for-server"});
  auto p = peer();
  ASSERT_TRUE(p);
  sendSpaced(*p, "delivery-", 3);
  ASSERT_EQ(waitAnswers(*p, 3, 45s).size(), 3u);
  ASSERT_TRUE(waitHeldRows(3, 5s));
  // With the listener gone, the commands below can rely only on what it stored, and nothing else
  // can deliver the held rows when the server starts.
  child->kill();
  child->waitExit(5s);

  // Rows are written as the answers go out, which is not always the order
  // of arrival: they are found by delivery ID.
  std::map<std::string, std::int64_t> rowOf;
  for (const auto& r : heldRows()) rowOf[r["delivery_id"]] = r["row"];
  ASSERT_EQ(rowOf.size(), 3u);
  // Dropping by row number here and releasing by delivery ID below covers both ways to name a held
  // delivery.
  auto dropped = runZv({"history", "drop", std::to_string(rowOf["delivery-1"])});
  EXPECT_EQ(dropped.exitCode, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "Gave up 1 held delivery.\n");
  // While the server is down, a release says so and keeps it.
  auto refused = runZv({"history", "release", "delivery-2"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("1 delivery still held"), std::string::npos) << refused.err;

  auto server = startOn(port);
  auto released = runZv({"history", "release", "delivery-2"});
  EXPECT_EQ(released.exitCode, 0) << released.err;
  EXPECT_NE(released.out.find("Delivered row " + std::to_string(rowOf["delivery-2"]) + " as row "),
            std::string::npos)
      << released.out;
  EXPECT_NE(released.out.find(": POST /orders -> 200 (held "), std::string::npos) << released.out;
  // Delivery 1 was dropped and 3 is still held, so a release sends just the one it names.
  EXPECT_EQ(bodies(*server), (std::vector<std::string>{"2"}));
  // The server is still up, so this failure can only come from the delivery no longer being held.
  auto again = runZv({"history", "release", "delivery-2"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("delivery delivery-2 is not held"), std::string::npos) << again.err;

  // What is left held is delivered by the next run.
  auto next = listenOn(port, {"--wait-for-server"});
  // The server's count includes the earlier release, so the second request is the one from this
  // run.
  ASSERT_TRUE(server->waitForRequests(2, 10s));
  ASSERT_TRUE(next->waitForOut("[redelivered]", 5s)) << next->out();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bodies(*server), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(heldRows().empty());
}

}  // namespace
}  // namespace zv::test
