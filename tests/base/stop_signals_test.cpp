/*
 * Checks how SIGINT and SIGTERM become a stop on a token, either through the thread of StopSignals
 * or through a StopRequestWatch that an event loop polls instead. The tests raise real signals in
 * their own process, so a StopSignals must be alive first, or the default action would end the
 * run. Thread counts are compared only where threadCount gives a positive number.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/platform/platform.h"
#include "support/thread_count.h"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

using test::threadCount;

bool stopsWithin(const StopSignals& s, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (s.token().stop_requested()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return s.token().stop_requested();
}

// Waits up to 10 s. A hang-up counts too, as poll reports it without being asked.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

TEST(StopSignals, ARequestStopsTheTokenOnTheirOwnThread) {
  for (int sig : {SIGINT, SIGTERM}) {
    // A new object for each signal, so signal() starts from 0 again.
    StopSignals signals;
    EXPECT_EQ(signals.signal(), 0);
    ::raise(sig);
    EXPECT_TRUE(stopsWithin(signals, 10s)) << sig;
    EXPECT_EQ(signals.signal(), sig);
  }
}

TEST(StopSignals, AWatchTakesOverFromTheirThreadAndRaisesTheStopOnItsLoop) {
  StopSignals signals;
  // Counted before the watch exists, so the signals' own thread is included.
  const long own = threadCount();
  StopRequestWatch watch;
  ASSERT_GE(watch.descriptor(), 0);
  if (own > 0) {
    EXPECT_EQ(threadCount(), own - 1) << "their thread ends while the watch watches";
  }
  StopRequestWatch second;
  EXPECT_EQ(second.descriptor(), -1) << "one watch at a time";
  EXPECT_FALSE(second.take());

  ::raise(SIGINT);
  ASSERT_TRUE(readable(watch.descriptor()));
  EXPECT_FALSE(signals.token().stop_requested()) << "no one but the watch reads the request";
  EXPECT_FALSE(watch.take()) << "after the request there is nothing more to watch";
  EXPECT_TRUE(signals.token().stop_requested());
  EXPECT_EQ(signals.signal(), SIGINT);
}

TEST(StopSignals, ARequestTheWatchDidNotReadIsTakenByTheirThreadAfterIt) {
  StopSignals signals;
  const long own = threadCount();
  {
    // The inner scope ends the watch while the request is raised but unread, which leaves it to
    // the signals' own thread.
    StopRequestWatch watch;
    ASSERT_GE(watch.descriptor(), 0);
    // A spurious wake-up reads nothing and keeps the watch.
    EXPECT_TRUE(watch.take());
    ::raise(SIGTERM);
  }
  EXPECT_TRUE(stopsWithin(signals, 10s));
  EXPECT_EQ(signals.signal(), SIGTERM);
  // Their thread ends once it has raised the stop.
  for (int i = 0; i < 1000 && own > 0 && threadCount() >= own; ++i) std::this_thread::sleep_for(1ms);
  if (own > 0) {
    EXPECT_EQ(threadCount(), own - 1);
  }
}

TEST(StopSignals, AWatchWithoutSignalsOrOutlivingThemHasNothingToWatch) {
  {
    StopRequestWatch alone;
    EXPECT_EQ(alone.descriptor(), -1);
    EXPECT_FALSE(alone.take());
  }
  // Held by pointer so that the signals can be destroyed before the watch.
  auto signals = std::make_unique<StopSignals>();
  StopRequestWatch watch;
  ASSERT_GE(watch.descriptor(), 0);
  signals.reset();
  // The descriptor stays open (the loop may still wait on it) and reads as
  // ended.
  ASSERT_TRUE(readable(watch.descriptor()));
  EXPECT_FALSE(watch.take());
}

}  // namespace
}  // namespace zv::platform
