/*
 * Exercises HeldDeliveries, the queue for deliveries whose local server can't be reached yet. One
 * test starts the server while three deliveries wait; the other ends a run with one still waiting
 * and lets a second run finish it from the store on disk. Both begin on a port where nobody
 * listens and later start a server on that same port. Results are watched from three sides: the
 * finish callbacks gathered in Finished, the event kinds counted by Events, and the requests the
 * server took.
 */
#include "daemon/held_deliveries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "history/held_store.h"
#include "support/raw_local_server.h"
#include "support/run_binary.h"

namespace zv::daemon {
namespace {

using namespace std::chrono_literals;
using test::RawLocalServer;
using test::ReceivedRequest;
using test::Reply;
using Clock = std::chrono::steady_clock;
namespace k = tunnel::kinds;

// Records event kinds under a mutex, so the test can count them while events still arrive from
// another thread.
class Events : public tunnel::Emitter {
 public:
  void Emit(const tunnel::Event& e) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(e.Kind);
  }
  std::size_t count(const std::string& kind) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kinds_;
};

// What the deliveries' finishes got, in the order they came.
struct Finished {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, forward::ForwardResult>> results;
  // Results that came before the call count too, because the predicate is checked before sleeping.
  // Returns false if fewer than n are there when the limit runs out.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return results.size() >= n; });
  }
};

// The body doubles as header value, id suffix and key in the results, so one short string
// identifies a delivery everywhere. The finish callback refers to `into`, which must outlive the
// queue's use of it.
tunnel::WaitingDelivery delivery(const std::string& target, const std::string& body, Finished& into) {
  tunnel::WaitingDelivery w;
  w.request = forward::ForwardRequest{"POST", target, "/orders", {{"X-N", body}}, body};
  w.startedAt = Clock::now();
  w.deadline = w.startedAt + 30s;
  w.event.Method = "POST";
  w.event.Path = "/orders";
  w.event.Target = target;
  w.deliveryID = "dlv_" + body;
  // Wall-clock time, unlike the steady clock above, still means something to a later process.
  w.receivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  w.finish = [&into, body](forward::ForwardResult r) {
    std::lock_guard lock(into.mu);
    into.results.emplace_back(body, std::move(r));
    into.changed.notify_all();
  };
  return w;
}

forward::ForwardResult refused() {
  forward::ForwardResult r;
  r.outcome = forward::ForwardResult::Outcome::noResponse;
  r.refused = true;
  r.error = "Couldn't connect to server";
  return r;
}

Reply ok(const ReceivedRequest& r) { return Reply::http(200, {}, "took " + r.body); }

TEST(HeldDeliveries, WaitingDeliveriesGoInArrivalOrderOnceTheServerStarts) {
  test::ClosedPort closed;
  const std::string target = closed.url();
  Events events;
  Finished finished;
  HeldDeliveries held({}, events);
  EXPECT_FALSE(held.lined(target));
  held.wait(delivery(target, "1", finished), refused());
  for (const std::string body : {"2", "3"}) {
    ASSERT_TRUE(held.lined(target));  // the later ones line up, untried
    held.wait(delivery(target, body, finished), std::nullopt);
  }
  EXPECT_EQ(events.count(k::waiting), 3u);
  EXPECT_EQ(held.waiting().size(), 3u);
  // Leaves the port closed for a while, so the queue has to outlast a server that isn't there yet.
  std::this_thread::sleep_for(600ms);
  RawLocalServer server(ok, closed);
  ASSERT_TRUE(finished.waitFor(3, 10s));
  std::vector<std::string> order;
  for (auto& [body, r] : finished.results) {
    order.push_back(body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.error;
    EXPECT_EQ(r.body, "took " + body);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(server.requests().size(), 3u);
  // Compares what the server saw with the order of the finishes: both must be 1, 2, 3.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(server.requests()[i].body, order[i]);
  EXPECT_TRUE(held.waitUntilEmpty(2s));
  EXPECT_FALSE(held.lined(target));
}

TEST(HeldDeliveries, WhatStillWaitsAtTheEndIsAnsweredKeptAndDeliveredByTheNextRun) {
  test::TempDir dir;
  const std::string path = history::historyPath(dir.path());
  test::ClosedPort closed;
  const std::string target = closed.url();
  HeldDeliveries::Options o;
  o.historyPath = path;
  Events events;
  Finished finished;
  {
    // The scope destroys the first run before the store is read and the next run starts.
    HeldDeliveries held(o, events);
    held.wait(delivery(target, "kept", finished), refused());
    std::this_thread::sleep_for(300ms);
    held.runEnded();
    ASSERT_TRUE(finished.waitFor(1, 1s));
    const auto& [body, r] = finished.results.front();
    EXPECT_EQ(r.outcome, forward::ForwardResult::Outcome::noResponse);
    EXPECT_TRUE(r.error.ends_with("Couldn't connect to server")) << r.error;  // the last attempt's text
    EXPECT_EQ(r.request.body, "kept");  // what the history's row records
    EXPECT_EQ(events.count(k::held), 1u);
  }
  auto store = history::HeldStore::open(path);
  ASSERT_TRUE(store);
  auto left = (*store)->held();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().body, "kept");
  EXPECT_EQ(left->front().headers.at("X-N"), "kept");

  RawLocalServer server(ok, closed);
  {
    // Nothing is handed to this run, so the one request the server gets can come only from the
    // store.
    HeldDeliveries next(o, events);
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    EXPECT_TRUE(next.waitUntilEmpty(5s));
  }
  EXPECT_EQ(events.count(k::redelivered), 1u);
  EXPECT_EQ(events.count(k::givenUp), 0u);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().body, "kept");
  EXPECT_TRUE((*store)->held()->empty());
  EXPECT_EQ(finished.results.size(), 1u);  // the relay was answered once, by the first run
}

}  // namespace
}  // namespace zv::daemon
