/*
 * Runs a complete Daemon on a scripted tunnel and checks what reaches the history store, the
 * page's file, the observers and the status. FakeTunnel reports its states and deliveries through
 * the observer the daemon passes in, and run returns once the tunnel does. The fixture keeps all
 * files in a temporary folder, and storedRows opens the store anew to count what was really
 * written.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "history/store.h"
#include "inspect/inspect_file.h"
#include "support/posix_env.h"
#include "support/run_binary.h"

namespace zv::daemon {
namespace {

using namespace std::chrono_literals;
using Phase = tunnel::TunnelState::Phase;

// Collects events without printing them. The lock is there because a run may emit from its own
// thread while the test goes on in another.
class QuietEmitter : public tunnel::Emitter {
 public:
  void Emit(const tunnel::Event& e) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(e.Kind);
    messages_.push_back(e.Message);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kinds_, messages_;
};

// Stands in for the tunnel: connects, hands over `count` deliveries (each
// received, then finished with a 200), optionally holds one delivery open,
// and then waits for the stop, as a real run does.
struct FakeTunnel {
  int count = 3;
  bool waitForStop = true;
  // Called with one delivery received but not finished yet.
  std::function<void()> whileOneIsInFlight{};

  static void deliverOne(tunnel::DeliveryObserver& observer, int i, bool finish = true) {
    // The id, headers and body end with this call, so an observer has to copy whatever it wants to
    // keep, as CountingObserver does.
    const std::string id = "dlv_" + std::to_string(i);
    const std::map<std::string, std::string> headers{{"X-N", std::to_string(i)}};
    const std::string body = "body " + std::to_string(i);
    // The arrival time grows with i, which gives the deliveries a known order: number 3 arrives at
    // 1'700'000'000'003 and is the newest.
    observer.deliveryReceived(tunnel::ReceivedDelivery{id, "evt", "ep_1", "payments", "", false, "POST", "/hook",
                                                       headers, body, "http://127.0.0.1:1", "",
                                                       1'700'000'000'000 + i});
    // Leaves the delivery received but without an end, which is what the status counts as in
    // flight.
    if (!finish) return;
    tunnel::Event last;
    last.Kind = tunnel::kinds::delivered;
    last.Method = "POST";
    last.Path = "/hook";
    last.Target = "http://127.0.0.1:1";
    last.StatusCode = 200;
    forward::ForwardResult result;
    result.outcome = forward::ForwardResult::Outcome::response;
    result.status = 200;
    result.body = "ok";
    result.url = "http://127.0.0.1:1/hook";
    result.request.body = body;
    // A named object, since deliveryFinished takes a non-const reference and cannot bind to a
    // temporary.
    tunnel::FinishedDelivery finished{last, id, "", 1'700'000'000'000 + i, result};
    observer.deliveryFinished(finished);
  }

  Result<void> operator()(std::stop_token stop, const tunnel::Config&, api::Credentials&, tunnel::Emitter&,
                          tunnel::DeliveryObserver& observer) const {
    tunnel::TunnelState connected;
    connected.phase = Phase::connected;
    connected.name = "laptop";
    connected.since = std::chrono::system_clock::now();
    observer.tunnelStateChanged(connected);
    for (int i = 1; i <= count; ++i) deliverOne(observer, i);
    if (whileOneIsInFlight) {
      // Numbered after the regular ones, so with a count of 2 it is delivery 3. It is never
      // finished, not even when the run ends.
      deliverOne(observer, count + 1, false);
      whileOneIsInFlight();
    }
    if (waitForStop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so only the stop request ends the wait. This overload with
      // a stop token exists on condition_variable_any, not on condition_variable.
      cv.wait(lock, stop, [] { return false; });
    }
    // Reported on both ways out, whether a stop was awaited or the deliveries simply ran out.
    tunnel::TunnelState stopped;
    stopped.phase = Phase::stopped;
    observer.tunnelStateChanged(stopped);
    return {};
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  // Whatever the daemon writes goes into `dir`; the user's folders point
  // at `trap`, which must stay empty.
  void SetUp() override {
    for (const char* name : {test::homeVariable(), "LOCALAPPDATA"}) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv can invalidate the pointer. An empty optional
      // records that the variable was not set, which differs from being set to an empty text.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, trap_.path().c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // Removes the variable again rather than leaving it empty, so later tests find the
        // environment as it was.
        unsetenv(name.c_str());
      }
    }
    // The daemon is local to the test body and already destroyed here, so writes made during its
    // shutdown are caught as well.
    EXPECT_TRUE(std::filesystem::is_empty(trap_.path())) << "something was written to the user's folders";
  }

  DaemonSettings settings(FakeTunnel tunnel) const {
    DaemonSettings s;
    s.configDir = dir_.file("zv");
    // Derived from configDir in the same way as in storedRows; the two must agree or the count
    // would look at another file.
    s.history.path = history::historyPath(s.configDir);
    // Far above the 2000 small deliveries of the largest test, so the limits do not affect the
    // counts.
    s.history.caps = {100000, 1ll << 30};
    // Port 0 lets the system pick a free one, so that tests running side by side do not collide.
    s.page.address = {"127.0.0.1:0", true};
    s.tunnel = tunnel;
    return s;
  }

  std::int64_t storedRows() const {
    auto store = history::Store::open(history::historyPath(dir_.file("zv")));
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the separate return.
    // The -1 never equals an expected count, so a failure to open or count also fails the caller.
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return -1;
    auto n = (*store)->count();
    return n ? *n : -1;
  }

  test::TempDir trap_;
  test::TempDir dir_;
  QuietEmitter emitter_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DaemonTest, DeliveriesReachTheStoreAndThePageWhileTheDaemonRuns) {
  Daemon daemon(settings(FakeTunnel{}), emitter_);
  // The page is up once the constructor is done; its address and its file are there before run is
  // called.
  ASSERT_TRUE(daemon.pageURL()) << daemon.pageProblem();
  const std::string pageFile = inspect::inspectFilePath(dir_.file("zv"));
  EXPECT_TRUE(std::filesystem::exists(pageFile));

  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::string> announced;
  // Subscribed before the run starts, so that the first delivery is not missed. The callback may
  // come from another thread, so mu guards announced.
  auto subscription = daemon.deliveries().subscribe([&](const inspect::DeliveryRecord& r) {
    std::lock_guard lock(mu);
    announced.push_back(r.deliveryId);
    seen.notify_all();
  });

  std::stop_source stop;
  // run blocks until the stop is requested, so it gets a thread of its own.
  auto run = std::async(std::launch::async, [&] { return daemon.run(stop.get_token()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(seen.wait_for(lock, 10s, [&] { return announced.size() == 3; })) << announced.size();
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"dlv_1", "dlv_2", "dlv_3"}));
  auto listed = daemon.deliveries().list({}, 10, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  // The list starts with the newest delivery, while the announcements above came in order of
  // arrival.
  EXPECT_EQ(listed->front().deliveryId, "dlv_3");

  DaemonStatus status = daemon.status();
  EXPECT_EQ(status.tunnel.phase, Phase::connected);
  EXPECT_EQ(status.tunnel.name, "laptop");
  EXPECT_EQ(status.deliveriesInFlight, 0u);
  EXPECT_EQ(status.lastDeliveryAtMs, 1'700'000'000'003);
  EXPECT_EQ(status.historyDropped, 0u);

  stop.request_stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(std::filesystem::exists(pageFile)) << "the page's file goes when the run ends";
  EXPECT_EQ(daemon.status().tunnel.phase, Phase::stopped);
  // The daemon still exists here, so the rows were written by the end of the run and not by its
  // destructor.
  EXPECT_EQ(storedRows(), 3);
}

// The recorder gathers rows for a while before it writes them; the end of
// a run must not lose what it gathered.
TEST_F(DaemonTest, TheEndOfARunWritesEverythingQueued) {
  FakeTunnel tunnel;
  tunnel.count = 2000;
  // The tunnel returns right after its last delivery, leaving the recorder no quiet time to write
  // what it has gathered. It also means that run ends without a stop request.
  tunnel.waitForStop = false;
  auto s = settings(tunnel);
  s.page.enabled = false;
  Daemon daemon(std::move(s), emitter_);
  std::stop_source stop;
  ASSERT_TRUE(daemon.run(stop.get_token()));
  EXPECT_EQ(storedRows(), 2000);
  EXPECT_FALSE(std::filesystem::exists(inspect::inspectFilePath(dir_.file("zv"))));
}

// Needs no lock, because the test reads the lists only after run has returned.
class CountingObserver : public tunnel::DeliveryObserver {
 public:
  void deliveryReceived(const tunnel::ReceivedDelivery& d) override {
    received.push_back(std::string(d.body));
  }
  void deliveryFinished(tunnel::FinishedDelivery& d) override { finished.push_back(std::string(d.deliveryID)); }
  void tunnelStateChanged(const tunnel::TunnelState& s) override { phases.push_back(s.phase); }
  std::vector<std::string> received, finished;
  std::vector<Phase> phases;
};

// Later features attach as observers; the status counts what is between
// its arrival and its end.
TEST_F(DaemonTest, AddedObserversHearEverythingAndTheStatusCountsWhatIsInFlight) {
  FakeTunnel tunnel;
  tunnel.count = 2;
  tunnel.waitForStop = false;
  // The settings, with the callback inside, are moved into the daemon before its address is known.
  // The pointer is filled in after construction and has to be set before run.
  Daemon* self = nullptr;
  // A start value that cannot pass for the expected 1 if the callback is never called.
  std::size_t inFlightSeen = 99;
  tunnel.whileOneIsInFlight = [&] { inFlightSeen = self->status().deliveriesInFlight; };
  auto s = settings(tunnel);
  s.history.enabled = false;
  s.page.enabled = false;
  Daemon daemon(std::move(s), emitter_);
  self = &daemon;
  CountingObserver observer;
  daemon.addObserver(observer);
  std::stop_source stop;
  ASSERT_TRUE(daemon.run(stop.get_token()));
  EXPECT_EQ(inFlightSeen, 1u);
  // Three are received but two finished: the third is the one held open.
  EXPECT_EQ(observer.received, (std::vector<std::string>{"body 1", "body 2", "body 3"}));
  EXPECT_EQ(observer.finished, (std::vector<std::string>{"dlv_1", "dlv_2"}));
  EXPECT_EQ(observer.phases, (std::vector<Phase>{Phase::connected, Phase::stopped}));
  EXPECT_EQ(daemon.status().deliveriesInFlight, 0u) << "abandoned with the run";
  // With the history switched off the list is empty, not an error.
  EXPECT_EQ(daemon.deliveries().list({}, 10, std::nullopt)->size(), 0u);
}

// A page that cannot start leaves the daemon running without it.
TEST_F(DaemonTest, APageThatCannotStartIsNoFailure) {
  FakeTunnel tunnel;
  tunnel.waitForStop = false;
  auto s = settings(tunnel);
  // The constructor must take a bad address without throwing: there is no URL, and the reason is
  // kept in pageProblem.
  s.page.address = {"not an address", true};
  Daemon daemon(std::move(s), emitter_);
  EXPECT_FALSE(daemon.pageURL());
  EXPECT_FALSE(daemon.pageProblem().empty());
  std::stop_source stop;
  ASSERT_TRUE(daemon.run(stop.get_token()));
  // The default three deliveries are stored as usual, without the page.
  EXPECT_EQ(storedRows(), 3);
}

}  // namespace
}  // namespace zv::daemon
