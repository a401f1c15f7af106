#include "history/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/run_binary.h"

namespace zv::history {
namespace {

Record delivery(int i) {
  Record r;
  r.deliveryID = "dlv_" + std::to_string(i);
  r.method = "POST";
  r.path = "/";
  r.status = 200;
  return r;
}

TEST(HistoryRecorder, WritesEverythingQueuedBeforeItStops) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    Recorder rec({.path = path});
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(rec.record(delivery(i)));
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->count().value_or(-1), 50);
}

TEST(HistoryRecorder, DropsAndCountsWhenTheWriterFallsBehind) {
  test::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> notices;
  std::mutex mu;
  {
    Recorder::Options o;
    o.path = historyPath(dir.path());
    o.maxQueued = 4;
    o.notice = [&](const std::string& line) {
      std::lock_guard lock(mu);
      notices.push_back(line);
    };
    // The store opens only when the test lets it: the queue fills meanwhile.
    o.openStore = [released](const Recorder::Options& opts) {
      released.wait();
      return Store::open(opts.path, opts.caps);
    };
    Recorder rec(std::move(o));
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += rec.record(delivery(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(rec.dropped(), 6u);
    release.set_value();
    rec.flush();
    EXPECT_TRUE(rec.record(delivery(99)));  // room again once written
    rec.flush();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(notices.size(), 1u);  // shown once, not per record
  EXPECT_NE(notices[0].find("6 deliveries not recorded"), std::string::npos) << notices[0];
}

TEST(HistoryRecorder, RecordsTheCapsWouldDropTakeNoRoomInTheQueue) {
  test::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string path = historyPath(dir.path());
  {
    Recorder::Options o;
    o.path = path;
    o.caps.maxRows = 3;
    o.maxQueuedBytes = 1 << 20;
    o.openStore = [released](const Recorder::Options& opts) {
      released.wait();
      return Store::open(opts.path, opts.caps);
    };
    Recorder rec(std::move(o));
    // 50 records of 100 KB: five times the queue's bytes, but only the
    // newest three can be kept.
    for (int i = 0; i < 50; ++i) {
      Record r = delivery(i);
      r.requestBody = storedBody(std::string(100'000, 'b'));
      EXPECT_TRUE(rec.record(std::move(r))) << i;
    }
    EXPECT_EQ(rec.dropped(), 0u);
    release.set_value();
    rec.flush();
  }
  auto store = Store::open(path, {.maxRows = 3});
  ASSERT_TRUE(store);
  auto rows = (*store)->list(Filter{.limit = 0});
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.deliveryID);
  EXPECT_EQ(ids, (std::vector<std::string>{"dlv_49", "dlv_48", "dlv_47"}));
}

// Batches as the writer stores them: their sizes, and how many were stored
// while the deliveries still came.
struct BatchLog {
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::atomic<bool> streaming{true};
  std::atomic<int> whileStreaming{0};
  std::function<void(const std::vector<Record>&)> callback() {
    return [this](const std::vector<Record>& b) {
      std::lock_guard lock(mu);
      sizes.push_back(b.size());
      if (streaming) ++whileStreaming;
    };
  }
};

// Records `n` deliveries, one every `gap`, as a tunnel hands them over.
void recordSpaced(Recorder& rec, int n, std::chrono::milliseconds gap) {
  for (int i = 0; i < n; ++i) {
    rec.record(delivery(i));
    std::this_thread::sleep_for(gap);
  }
}

TEST(HistoryRecorder, ARunOfDeliveriesIsWrittenInOneBatchOnceItPauses) {
  test::TempDir dir;
  BatchLog log;
  Recorder rec({.path = historyPath(dir.path()), .gather = std::chrono::milliseconds(300),
                .maxDelay = std::chrono::seconds(30), .written = log.callback()});
  recordSpaced(rec, 20, std::chrono::milliseconds(20));
  // No flush: the pause alone makes the writer write.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(log.mu);
      if (!log.sizes.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.sizes, std::vector<std::size_t>{20});
}

TEST(HistoryRecorder, AStreamWithoutPausesIsStillWrittenAsItComes) {
  test::TempDir dir;
  BatchLog log;
  Recorder rec({.path = historyPath(dir.path()), .gather = std::chrono::milliseconds(100),
                .maxDelay = std::chrono::milliseconds(200), .written = log.callback()});
  // One record every 10 ms for 1.5 s: never the quiet spell the writer
  // waits for, so only the longest wait makes it write.
  recordSpaced(rec, 150, std::chrono::milliseconds(10));
  log.streaming = false;
  rec.flush();
  EXPECT_GE(log.whileStreaming.load(), 2);
}

TEST(HistoryRecorder, AStoreThatCannotOpenLosesRecordsButNeverBlocks) {
  std::atomic<int> lines{0};
  Recorder::Options o;
  o.notice = [&](const std::string&) { ++lines; };
  o.openStore = [](const Recorder::Options&) -> Result<std::unique_ptr<Store>> { return fail("disk on fire"); };
  {
    Recorder rec(std::move(o));
    for (int i = 0; i < 20; ++i) rec.record(delivery(i));
    rec.flush();
  }
  EXPECT_EQ(lines.load(), 1);
}

}  // namespace
}  // namespace zv::history
