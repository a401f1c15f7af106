// The history under faults, through the real `zendrova listen` (a test
// relay, a local server, deliveries through the tunnel at a steady rate):
//
// 1. held lock: another connection holds the history's write lock for 12 s,
//    lets go for 2 s, then holds it for 8 s, while 6,000 deliveries come at
//    250/s; deliveries sent, and rows in the history once the lock is free
// 2. full disk (root only: a tmpfs is mounted on the configuration folder):
//    the disk is filled once the history exists and freed 6 s into 2,500
//    deliveries at 250/s; sent, and rows once there is room again
// 3. small caps: 20,000 deliveries as fast as they go with
//    --history-size 10 --history-max-mb 1; the largest size of the history's
//    files (history.db, -wal, -shm) sampled every 20 ms, and at the end
//
// The history's own lines (recording stopped / resumed) are printed too.
// Usage: history_faults_bench [phase: all|lock|disk|caps]
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history/store.h"
#include "listen_driver.h"
#include "support/small_disk.h"

using namespace zv::bench;
using namespace std::chrono_literals;

namespace {

std::string historyFile(const ListenSetup& s) { return zv::history::historyPath(s.home.localAppData.file("zv")); }

std::int64_t rowsIn(const std::string& path) {
  auto store = zv::history::Store::open(path);
  return store ? (*store)->count().value_or(-1) : -1;
}

// Waits (at most `limit`) for `n` rows; the rows there are.
std::int64_t waitForRows(const std::string& path, std::int64_t n, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::int64_t rows = rowsIn(path);
  while (rows < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    rows = rowsIn(path);
  }
  return rows;
}

// `count` deliveries at `perSecond`, in steps of 100 ms; how many were answered.
int paced(ListenSetup& s, int count, int perSecond, const std::string& prefix) {
  const DeliverTemplate msg("/hooks/paced", std::string(2048, 'x'));
  const int step = std::max(1, perSecond / 10);
  int answered = 0;
  auto next = std::chrono::steady_clock::now();
  for (int sent = 0; sent < count; sent += step) {
    const int n = std::min(step, count - sent);
    answered += throughTunnel(s, n, n, msg, prefix + std::to_string(sent) + "_").done;
    next += 100ms;
    std::this_thread::sleep_until(next);
  }
  return answered;
}

void printHistoryLines(const ListenSetup& s) {
  const std::string out = s.child->out();
  for (std::size_t at = 0; (at = out.find("history:", at)) != std::string::npos;) {
    const auto end = out.find('\n', at);
    std::printf("    %s\n", out.substr(at, end - at).c_str());
    at = end;
  }
}

bool start(ListenSetup& s, std::vector<std::string> flags) {
  flags.insert(flags.end(), {"--no-inspect"});
  if (!s.start(0, flags)) {
    std::fprintf(stderr, "listen did not connect\n%s\n", s.child ? s.child->err().c_str() : "");
    return false;
  }
  // The recorder makes the file once it starts.
  for (int i = 0; i < 100 && !std::filesystem::exists(historyFile(s)); ++i) std::this_thread::sleep_for(50ms);
  return true;
}

void heldLock() {
  ListenSetup s;
  if (!start(s, {"--history-size", "100000"})) return;
  const std::string path = historyFile(s);
  std::thread holder([&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    std::this_thread::sleep_for(2s);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(12s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(2s);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(8s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  const int answered = paced(s, 6000, 250, "l");
  holder.join();
  const auto rows = waitForRows(path, 6000, 60s);
  std::printf("held lock (12 s, then 8 s): %d deliveries answered, %lld recorded once the lock was free\n", answered,
              static_cast<long long>(rows));
  printHistoryLines(s);
}

void fullDisk() {
  ListenSetup s;
  const std::string dir = s.home.localAppData.file("zv");
  std::filesystem::create_directories(dir);
  zv::test::SmallDisk disk(dir, 16 << 20);
  if (!disk.mounted()) {
    std::printf("full disk: skipped (%s)\n", disk.why().c_str());
    return;
  }
  if (!start(s, {"--history-size", "100000"})) return;
  const std::string filler = dir + "/filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    const std::string chunk(65536, 'f');
    while (f && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }
  std::thread freer([&] {
    std::this_thread::sleep_for(6s);
    std::filesystem::remove(filler);
  });
  const int answered = paced(s, 2500, 250, "d");
  freer.join();
  const auto rows = waitForRows(historyFile(s), 2500, 60s);
  std::printf("full disk (freed after 6 s): %d deliveries answered, %lld recorded once there was room\n", answered,
              static_cast<long long>(rows));
  printHistoryLines(s);
}

void smallCaps() {
  ListenSetup s;
  if (!start(s, {"--history-size", "10", "--history-max-mb", "1"})) return;
  const std::string path = historyFile(s);
  auto onDisk = [&] {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      auto n = std::filesystem::file_size(path + suffix, ec);
      if (!ec) total += n;
    }
    return total;
  };
  std::atomic<bool> running{true};
  std::atomic<std::uintmax_t> largest{0};
  std::thread sampler([&] {
    while (running) {
      largest = std::max<std::uintmax_t>(largest, onDisk());
      std::this_thread::sleep_for(20ms);
    }
  });
  const DeliverTemplate msg("/hooks/caps", std::string(2048, 'x'));
  auto r = throughTunnel(s, 20000, 64, msg, "c");
  std::this_thread::sleep_for(2s);  // the last batch written
  running = false;
  sampler.join();
  std::printf("small caps (--history-size 10 --history-max-mb 1): %d deliveries answered; history files at most "
              "%.2f MiB during the run, %.2f MiB at the end (cap + 1 MiB = 2.00 MiB); %lld rows\n",
              r.done, static_cast<double>(largest) / (1 << 20), static_cast<double>(onDisk()) / (1 << 20),
              static_cast<long long>(rowsIn(path)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string phase = argc > 1 ? argv[1] : "all";
  if (phase == "all" || phase == "caps") smallCaps();
  if (phase == "all" || phase == "lock") heldLock();
  if (phase == "all" || phase == "disk") fullDisk();
  return 0;
}
