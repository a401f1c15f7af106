#include "history/recorder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "support/run_binary.h"
#include "support/small_disk.h"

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

// A recorder's options whose store opens only when `released` is ready (the
// queue fills meanwhile); its notices, when asked for, collected under `mu`.
Recorder::Options heldBackOptions(const std::string& path, std::shared_future<void> released,
                                  std::vector<std::string>* notices = nullptr, std::mutex* mu = nullptr) {
  Recorder::Options o;
  o.path = path;
  if (notices != nullptr) {
    o.notice = [notices, mu](const std::string& line) {
      std::lock_guard lock(*mu);
      notices->push_back(line);
    };
  }
  o.openStore = [released](const Recorder::Options& opts) {
    released.wait();
    return Store::open(opts.path, opts.caps);
  };
  return o;
}

TEST(HistoryRecorder, DropsAndCountsWhenTheWriterFallsBehind) {
  test::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> notices;
  std::mutex mu;
  {
    auto o = heldBackOptions(historyPath(dir.path()), released, &notices, &mu);
    o.maxQueued = 4;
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
  // And kept in the history, for `history list` and later runs.
  auto store = Store::open(historyPath(dir.path()));
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->notRecorded().value_or(-1), 6);
}

TEST(HistoryRecorder, RecordsTheCapsWouldDropTakeNoRoomInTheQueue) {
  test::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string path = historyPath(dir.path());
  {
    auto o = heldBackOptions(path, released);
    o.caps.maxRows = 3;
    o.maxQueuedBytes = 1 << 20;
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

// The queue's two bounds follow one rule: once either is reached, a new
// record is dropped and counted, a record that fits is taken again once the
// writer has caught up, and one line reports the drops. A record larger than
// the byte bound alone is still taken into an empty queue.
TEST(HistoryRecorder, AFullQueueDropsTheSameWayByCountAndByBytes) {
  struct Case {
    const char* name;
    std::size_t maxQueued, maxQueuedBytes, body;
    int sent, accepted;
  };
  const Case cases[] = {
      {"by count", 4, 64 << 20, 10, 10, 4},
      {"by bytes, bodies moved in", 16384, 1 << 20, 300'000, 10, 3},
      {"by bytes, bodies packed", 16384, 200'000, 30'000, 10, 6},
      {"one record over the byte bound", 16384, 100'000, 150'000, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> notices;
    std::mutex mu;
    const std::string path = historyPath(dir.path());
    {
      auto o = heldBackOptions(path, released, &notices, &mu);
      o.maxQueued = c.maxQueued;
      o.maxQueuedBytes = c.maxQueuedBytes;
      Recorder rec(std::move(o));
      int accepted = 0;
      for (int i = 0; i < c.sent; ++i) {
        Record r = delivery(i);
        r.requestBody = storedBody(std::string(c.body, 'b'));
        accepted += rec.record(std::move(r)) ? 1 : 0;
      }
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_EQ(rec.dropped(), static_cast<std::uint64_t>(c.sent - c.accepted));
      release.set_value();
      rec.flush();
      Record again = delivery(99);
      again.requestBody = storedBody(std::string(c.body, 'b'));
      EXPECT_TRUE(rec.record(std::move(again)));  // room again once written
      rec.flush();
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_NE(notices[0].find(std::to_string(c.sent - c.accepted) + " deliver"), std::string::npos) << notices[0];
    auto store = Store::open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->notRecorded().value_or(-1), c.sent - c.accepted);
    EXPECT_EQ((*store)->count().value_or(-1), c.accepted + 1);
  }
}

// A burst of large bodies while the writer waits: records whose newer ones
// already fill the size cap take no room, so the queue never fills and the
// history ends as it would had every record been stored at once.
TEST(HistoryRecorder, RecordsTheSizeCapWouldDropTakeNoRoomInTheQueue) {
  test::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string path = historyPath(dir.path()), reference = path + ".all";
  const Caps caps{.maxRows = 1000, .maxBytes = 1 << 20};
  auto bigDelivery = [](int i) {
    Record r = delivery(i);
    r.requestBody = storedBody(std::string(i % 4 == 0 ? 1'000 : 150'000, static_cast<char>('a' + i % 26)));
    return r;
  };
  std::vector<std::string> announced;
  {
    auto o = heldBackOptions(path, released);
    o.caps = caps;
    o.maxQueuedBytes = 2 << 20;  // a tenth of what comes
    o.written = [&](const std::vector<Record>& rows) {
      for (const auto& r : rows) {
        if (r.row != 0) announced.push_back(r.deliveryID);
      }
    };
    Recorder rec(std::move(o));
    for (int i = 0; i < 160; ++i) EXPECT_TRUE(rec.record(bigDelivery(i))) << i;
    EXPECT_EQ(rec.dropped(), 0u);
    release.set_value();
    rec.flush();
  }
  auto idsIn = [&](const std::string& file) {
    auto store = Store::open(file, caps);
    EXPECT_TRUE(store);
    std::vector<std::string> ids;
    if (!store) return ids;
    auto rows = (*store)->list(Filter{.limit = 0});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.deliveryID);
    }
    return ids;
  };
  {
    auto all = Store::open(reference, caps);
    ASSERT_TRUE(all);
    std::vector<Record> batch;
    for (int i = 0; i < 160; ++i) batch.push_back(bigDelivery(i));
    ASSERT_TRUE((*all)->add(batch));
  }
  const auto kept = idsIn(path);
  EXPECT_EQ(kept, idsIn(reference));
  ASSERT_GT(kept.size(), 5u);
  EXPECT_EQ(kept.front(), "dlv_159");
  // The page is told of every row kept, the newest last (the writer takes
  // the oldest a few at a time: some it was told of went as newer ones came).
  ASSERT_GE(announced.size(), kept.size());
  EXPECT_EQ(std::vector<std::string>(announced.rbegin(), announced.rbegin() + static_cast<std::ptrdiff_t>(kept.size())),
            kept);
}

// A steady stream of large bodies into a writer slower than the stream:
// what waits stays near the size cap, the writer takes the oldest a few at
// a time, and none is dropped however long the writes take. The history
// ends with the newest the cap keeps.
TEST(HistoryRecorder, AStreamOfLargeBodiesIntoASlowWriterLosesNone) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  const Caps caps{.maxRows = 1000, .maxBytes = 1 << 20};
  constexpr int n = 150;
  std::atomic<int> batches{0};
  {
    Recorder::Options o;
    o.path = path;
    o.caps = caps;
    o.maxQueuedBytes = 2 << 20;
    o.gather = std::chrono::milliseconds(0);
    o.written = [&](const std::vector<Record>&) {
      ++batches;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    Recorder rec(std::move(o));
    for (int i = 0; i < n; ++i) {
      Record r = delivery(i);
      r.requestBody = storedBody(std::string(150'000, static_cast<char>('a' + i % 26)));
      EXPECT_TRUE(rec.record(std::move(r))) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rec.dropped(), 0u);
    rec.flush();
  }
  EXPECT_GT(batches.load(), 3);
  auto store = Store::open(path, caps);
  ASSERT_TRUE(store);
  auto rows = (*store)->list(Filter{.limit = 0});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);  // 150,000 bytes and a row's 256 each: six fit in 1 MiB
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].deliveryID, "dlv_" + std::to_string(n - 1 - i));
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

// Notices as the recorder gives them, on its own thread.
struct Notices {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      {
        std::lock_guard lock(mu);
        lines.push_back(line);
      }
      changed.notify_all();
    };
  }
  // Waits (bounded) for a line holding `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(HistoryRecorder, AStoreThatCannotOpenLosesRecordsButNeverBlocks) {
  Notices notices;
  Recorder::Options o;
  o.notice = notices.callback();
  o.retryDelay = std::chrono::milliseconds(20);
  o.openStore = [](const Recorder::Options&) -> Result<std::unique_ptr<Store>> { return fail("disk on fire"); };
  {
    Recorder rec(std::move(o));
    for (int i = 0; i < 20; ++i) rec.record(delivery(i));
    rec.flush();
  }
  // One line when recording stops, however often it is tried again; one
  // when the run ends with the records still waiting.
  auto lines = notices.all();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("history: recording stopped: disk on fire"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "history: 20 deliveries not recorded: disk on fire");
}

// How many rows the history at `path` holds, read by a connection of its own.
std::int64_t rowsIn(const std::string& path) {
  auto store = Store::open(path);
  return store ? (*store)->count().value_or(-1) : -1;
}

// Waits (bounded) until the history at `path` holds `n` rows.
bool waitForRows(const std::string& path, std::int64_t n, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (rowsIn(path) != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Another process holds the write lock for longer than a write waits for
// it: the batch stays queued and goes in once the lock is free.
TEST(HistoryRecorder, ABatchRefusedForAHeldLockIsWrittenOnceTheLockIsFree) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  ASSERT_EQ(rowsIn(path), 0);  // made before the lock is taken
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Notices notices;
  {
    Recorder rec({.path = path, .caps = {.maxRows = 10000}, .gather = std::chrono::milliseconds(10),
                  .retryDelay = std::chrono::milliseconds(100), .maxRetryDelay = std::chrono::milliseconds(400),
                  .notice = notices.callback()});
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(rec.record(delivery(i)));
    // A write waits 5 s for the lock before it fails.
    ASSERT_TRUE(notices.waitFor("recording stopped", std::chrono::seconds(10)));
    EXPECT_TRUE(rec.stopped());
    for (int i = 300; i < 400; ++i) EXPECT_TRUE(rec.record(delivery(i)));
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_TRUE(waitForRows(path, 400, std::chrono::seconds(15)));
    EXPECT_TRUE(notices.waitFor("recording resumed", std::chrono::seconds(5)));
    EXPECT_FALSE(rec.stopped());
    EXPECT_EQ(rec.dropped(), 0u);
  }
  EXPECT_EQ(rowsIn(path), 400);
  auto lines = notices.all();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "history: recording stopped: database is locked; 300 deliveries waiting, tried again until it works");
  EXPECT_EQ(lines[1], "history: recording resumed; every waiting delivery was kept");
}

// The configuration folder on a full disk: deliveries wait in the queue
// and are all written once there is room again.
TEST(HistoryRecorder, DeliveriesWaitOutAFullDisk) {
  test::TempDir outer;
  const std::string dir = outer.file("disk");
  std::filesystem::create_directory(dir);
  test::SmallDisk disk(dir, 3 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string path = historyPath(dir);
  ASSERT_EQ(rowsIn(path), 0);
  // Everything else the disk holds goes to a filler file.
  const std::string filler = dir + "/filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string chunk(16384, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  Notices notices;
  constexpr int n = 120;
  {
    Recorder rec({.path = path, .caps = {.maxRows = 10000}, .gather = std::chrono::milliseconds(10),
                  .retryDelay = std::chrono::milliseconds(100), .maxRetryDelay = std::chrono::milliseconds(400),
                  .notice = notices.callback()});
    for (int i = 0; i < n; ++i) {
      Record r = delivery(i);
      r.requestBody = storedBody(std::string(16000, 'b'));
      EXPECT_TRUE(rec.record(std::move(r)));
    }
    ASSERT_TRUE(notices.waitFor("recording stopped", std::chrono::seconds(10)))
        << ::testing::PrintToString(notices.all());
    std::filesystem::remove(filler);
    EXPECT_TRUE(waitForRows(path, n, std::chrono::seconds(15)));
    EXPECT_TRUE(notices.waitFor("recording resumed", std::chrono::seconds(5)));
  }
  EXPECT_EQ(rowsIn(path), n);
  auto lines = notices.all();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].find("full") != std::string::npos || lines[0].find("no space left") != std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "history: recording resumed; every waiting delivery was kept");
}

// A long run under small caps: the file and its log stay within the size
// cap plus 1 MiB all along, not only at the end.
TEST(HistoryRecorder, TheFilesStayWithinTheSizeCapInALongRun) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  auto sizeOnDisk = [&] {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      auto n = std::filesystem::file_size(path + suffix, ec);
      if (!ec) total += n;
    }
    return total;
  };
  std::uintmax_t largest = 0;
  {
    Recorder rec({.path = path, .caps = {.maxRows = 10, .maxBytes = 1 << 20}, .gather = std::chrono::milliseconds(0)});
    for (int i = 0; i < 20000; ++i) {
      Record r = delivery(i);
      r.requestBody = storedBody(std::string(1500, 'b'));
      r.responseBody = storedBody(std::string(500, 'r'));
      rec.record(std::move(r));
      if (i % 40 == 39) {
        rec.flush();
        largest = std::max(largest, sizeOnDisk());
      }
    }
  }
  EXPECT_LE(largest, (1u << 20) + (1u << 20)) << largest;
  EXPECT_EQ(rowsIn(path), 10);
}

}  // namespace
}  // namespace zv::history
