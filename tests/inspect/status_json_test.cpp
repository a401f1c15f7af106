/*
 * Checks how a tunnel's status is turned into JSON and how the live status behind it changes as
 * deliveries come and go. The first test feeds hand-made states and a fixed time to statusJSON, so
 * the texts can be compared exactly. The second drives a LiveStatus directly, using the key from
 * each arrival to settle it, and compares the counts with what a watcher was told.
 */
#include "inspect/status_source.h"

#include <gtest/gtest.h>

#include "inspect/live_status.h"

namespace zv::inspect {
namespace {

TEST(StatusJson, EachStateReadsAsThePageAndWaitShowIt) {
  using State = TunnelStatus::State;
  // In milliseconds, this is 2027-01-15T08:00:00Z. A connection made 5000 ms earlier therefore
  // reads 07:59:55Z, and a retry 3500 ms ahead reads as 4 s, not cut down to 3.
  const std::int64_t now = 1'800'000'000'000;
  auto status = [](State state, std::string name = "", std::int64_t since = 0, std::int64_t retryAt = 0,
                   std::string error = "") {
    TunnelStatus s;
    s.state = state;
    s.name = std::move(name);
    s.sinceMs = since;
    s.retryAtMs = retryAt;
    s.lastError = std::move(error);
    return s;
  };
  struct Case {
    TunnelStatus status;
    std::string state, text;
  } cases[] = {
      {status(State::connecting), "connecting", "connecting"},
      {status(State::connected, "box-1", now - 5000), "connected", "connected as box-1 since 2027-01-15T07:59:55Z"},
      {status(State::reconnecting, "", 0, now + 3500, "dial tcp: connection refused"), "reconnecting",
       "reconnecting in 4 s: dial tcp: connection refused"},
      {status(State::stopped), "stopped", "stopped"},
      {status(State::noDaemon), "no daemon", "no daemon"},
  };
  for (const auto& c : cases) {
    const ordered_json j = statusJSON(c.status, now);
    EXPECT_EQ(j["tunnel"]["state"], c.state);
    EXPECT_EQ(j["tunnel"]["text"], c.text) << c.state;
    // A stopped tunnel still counts as having a daemon; only noDaemon makes this false.
    EXPECT_EQ(j["daemon"], c.status.state != State::noDaemon);
  }
}

TEST(StatusJson, LiveStatusCountsWhatIsInFlightAndTellsItsWatchers) {
  LiveStatus live;
  std::vector<std::string> told;
  auto watch = live.watchPending([&](const PendingChange& c) {
    told.push_back(std::holds_alternative<PendingDelivery>(c) ? "pending" : "settled");
  });
  auto pending = [](std::string path) {
    PendingDelivery p;
    p.method = "POST";
    p.path = std::move(path);
    return p;
  };
  auto settled = [](std::uint64_t key) {
    SettledDelivery s;
    s.key = key;
    s.deliveryId = "dlv_a";
    s.status = 200;
    return s;
  };
  const auto a = live.received(pending("/a"));
  const auto b = live.received(pending("/b"));
  EXPECT_NE(a, b);
  EXPECT_EQ(live.status().inFlight, 2);
  EXPECT_FALSE(live.status().lastDeliveryMs);
  // Arrival alone sets no last delivery time; settling does. The key picks the entry, so /b stays
  // pending, and the repeated call neither lowers the count to 0 nor tells the watcher again.
  live.settled(settled(a));
  live.settled(settled(a));  // once only
  EXPECT_EQ(live.status().inFlight, 1);
  EXPECT_TRUE(live.status().lastDeliveryMs);
  ASSERT_EQ(live.pending().size(), 1u);
  EXPECT_EQ(live.pending()[0].path, "/b");
  EXPECT_EQ(told, (std::vector<std::string>{"pending", "pending", "settled"}));
  // A reconnect whose wait is over reads as a new attempt.
  live.reconnecting("gone", std::chrono::milliseconds(0));
  EXPECT_EQ(live.status().state, TunnelStatus::State::connecting);
}

}  // namespace
}  // namespace zv::inspect
