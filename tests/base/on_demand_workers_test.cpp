/*
 * Checks a worker pool that starts threads as jobs are posted, up to a cap, and lets them end once
 * no job waits. Jobs are held inside a Gate so that the thread count can be read at a known
 * moment; releasing it lets the count fall back to zero, which the tests poll for. Waits in the
 * helpers are bounded by 10 s.
 */
#include "base/on_demand_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, for at most 10 s.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// Jobs that wait until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, peak = 0, ran = 0;

  // Runs as the job's body. The peak is taken under the same lock as the increment, so no overlap
  // is missed.
  void pass() {
    std::unique_lock lock(mu);
    ++ran;
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    --inside;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  }
};

TEST(OnDemandWorkers, OneThreadRunsJobsInOrderAndEndsWhenNoneWaits) {
  OnDemandWorkers workers(1);
  EXPECT_EQ(workers.threads(), 0u);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 20; ++i) {
    workers.post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (i == 19) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return workers.threads() == 0; }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(order, expected);
}

TEST(OnDemandWorkers, StartsThreadsUpToTheCapAndAgainAfterTheyEnded) {
  OnDemandWorkers workers(2);
  for (int round = 0; round < 2; ++round) {
    Gate gate;
    // Five jobs against a cap of two: two get in and three queue, so ran ends at 5 and peak at 2.
    for (int i = 0; i < 5; ++i) workers.post([&gate] { gate.pass(); });
    ASSERT_TRUE(gate.waitInside(2));
    EXPECT_EQ(workers.threads(), 2u);
    gate.release();
    // With no thread left, no job can still touch this round's gate when it goes out of scope.
    ASSERT_TRUE(eventually([&] { return workers.threads() == 0; })) << "round " << round;
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.ran, 5);
    EXPECT_EQ(gate.peak, 2);
  }
}

TEST(OnDemandWorkers, StopWaitsForRunningJobsAndDropsTheRest) {
  OnDemandWorkers workers(1);
  Gate gate;
  auto held = std::make_shared<int>(0);
  std::atomic<bool> laterRan{false};
  workers.post([&gate] { gate.pass(); });
  workers.post([held, &laterRan] { laterRan = true; });
  // The first job must be running, not just queued, before stop() is called.
  ASSERT_TRUE(gate.waitInside(1));
  // One reference is the local one, the other belongs to the queued job.
  EXPECT_EQ(held.use_count(), 2);
  std::thread releaser([&gate] {
    std::this_thread::sleep_for(50ms);
    gate.release();
  });
  workers.stop();  // returns once the running job is done
  releaser.join();
  EXPECT_EQ(workers.threads(), 0u);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.inside, 0);
  }
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(held.use_count(), 1) << "a dropped job lets go of what it holds";
  // After the stop, jobs are refused and let go of at once.
  workers.post([held, &laterRan] { laterRan = true; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(workers.threads(), 0u);
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace zv
