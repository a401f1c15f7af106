#include "cli/background/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console/emitter.h"
#include "cli/fake_context.h"
#include "support/run_binary.h"
#include "support/posix_env.h"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readWholeFile;
using test::TempDir;
using test::writeWholeFile;

// Runs fn on its own thread and reports whether it finished in time; a hung
// call is left behind rather than hanging the test run.
bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

// ---- isServiceMode ----

TEST(ServiceMode, OnlyTheTextOne) {
  std::string old;
  bool had = platform::lookupEnv("ZV_SERVICE", old);
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  for (auto c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false}, Case{"yes", false},
                 Case{"10", false}, Case{" 1", false}, Case{"1 ", false}, Case{"0", false}}) {
    if (c.value) {
      ::setenv("ZV_SERVICE", c.value, 1);
    } else {
      ::unsetenv("ZV_SERVICE");
    }
    EXPECT_EQ(isServiceMode(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (had) {
    ::setenv("ZV_SERVICE", old.c_str(), 1);
  } else {
    ::unsetenv("ZV_SERVICE");
  }
}

// ---- colour removal ----

TEST(StripANSI, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::string E = "\x1b";
  for (const auto& c : std::vector<Case>{
           {"plain text\n", "plain text\n"},
           {E + "[31m[error]" + E + "[0m boom\n", "[error] boom\n"},
           {"a" + E + "[1;31mb", "ab"},            // two numbers and a semicolon
           {"a" + E + "[?25;!~\x01h" + "b", "ab"},  // any byte up to the closing letter
           {"a" + E + "Xb", "a" + E + "Xb"},       // ESC without "[" stays with its byte
           {"a" + E, "a" + E},                     // lone ESC at the end
           {"ab" + E + "[31;", "ab"},              // unfinished: the rest of the chunk goes
           {"ab" + E + "[", "ab"},
           {E + "[0m" + E + "[32m", ""},
           {"", ""},
       }) {
    EXPECT_EQ(stripANSI(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(StripANSI, ErrorEventLineKeepsTagAndMessage) {
  tunnel::Event e;
  e.Kind = tunnel::kinds::error;
  e.Message = "failed to parse deliver message: bad json";
  EXPECT_EQ(stripANSI(renderEvent(e)), "[error] failed to parse deliver message: bad json\n");
}

// Records every chunk and can be told to fail.
class RecordingWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override {
    std::lock_guard lock(mu);
    chunks.emplace_back(p);
    if (failing) return {0, Error("disk full")};
    return {p.size(), std::nullopt};
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& c : chunks) s += c;
    return s;
  }
  std::mutex mu;
  std::vector<std::string> chunks;
  std::atomic<bool> failing{false};
};

TEST(AnsiStripWriter, ReportsTheInputLength) {
  RecordingWriter target;
  ansiStripWriter w(target);
  auto r = w.Write("\x1b[0mab");
  EXPECT_EQ(r.n, 6u);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(target.chunks.size(), 1u);
  EXPECT_EQ(target.chunks[0], "ab");

  // A sequence cut between two chunks is not removed: each stands alone.
  w.Write("x\x1b[3");
  w.Write("1my");
  EXPECT_EQ(target.chunks[1], "x");
  EXPECT_EQ(target.chunks[2], "1my");

  target.failing = true;
  r = w.Write("\x1b[31mzz");
  EXPECT_EQ(r.n, 7u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "disk full");
}

// ---- rotating writer ----

class RotatingWriterTest : public testing::Test {
 protected:
  std::string path() const { return dir.file("logs/zv.log"); }
  std::string backup() const { return path() + ".1"; }

  std::unique_ptr<rotatingWriter> open(std::int64_t cap) {
    auto w = newRotatingWriter(path(), cap);
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return nullptr;
    (*w)->setFailureReporter([this](std::string_view line) {
      std::lock_guard lock(reportsMu);
      reports.emplace_back(line);
    });
    return std::move(*w);
  }

  std::vector<std::string> takeReports() {
    std::lock_guard lock(reportsMu);
    return std::exchange(reports, {});
  }

  TempDir dir;
  std::mutex reportsMu;
  std::vector<std::string> reports;
};

void writeOK(rotatingWriter& w, std::string_view p) {
  auto r = w.Write(p);
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.n, p.size());
}

TEST_F(RotatingWriterTest, CreatesOwnerOnlyFolderAndFile) {
  auto w = open(100);
  ASSERT_TRUE(w);
  if (test::hasPermissionBits()) {
    EXPECT_EQ(test::fileMode(dir.file("logs")), 0700u);
    EXPECT_EQ(test::fileMode(path()), 0600u);
  }
}

TEST_F(RotatingWriterTest, ExactlyAtTheCapStaysThenOneMoreByteRotates) {
  auto w = open(100);
  ASSERT_TRUE(w);
  writeOK(*w, std::string(60, 'a'));
  writeOK(*w, std::string(40, 'b'));
  writeOK(*w, "");  // an empty write at the cap does not rotate
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(fs::file_size(path()), 100u);

  writeOK(*w, "c");
  EXPECT_EQ(readWholeFile(backup()), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(readWholeFile(path()), "c");
  if (test::hasPermissionBits()) {
    EXPECT_EQ(test::fileMode(path()), 0600u);
  }
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(RotatingWriterTest, RotationReplacesTheEarlierBackup) {
  auto w = open(100);
  ASSERT_TRUE(w);
  writeWholeFile(backup(), "old backup");
  writeOK(*w, std::string(90, 'x'));
  writeOK(*w, std::string(20, 'y'));  // 10 short of the cap, 20 more
  EXPECT_EQ(readWholeFile(backup()), std::string(90, 'x'));
  EXPECT_EQ(readWholeFile(path()), std::string(20, 'y'));
}

TEST_F(RotatingWriterTest, WriteLargerThanTheCapGoesWholeIntoAFreshFile) {
  auto w = open(100);
  ASSERT_TRUE(w);
  writeOK(*w, std::string(150, 'z'));  // even an empty log rotates first
  EXPECT_EQ(readWholeFile(backup()), "");
  EXPECT_EQ(readWholeFile(path()), std::string(150, 'z'));
  writeOK(*w, "k");
  EXPECT_EQ(readWholeFile(backup()), std::string(150, 'z'));
  EXPECT_EQ(readWholeFile(path()), "k");
}

TEST_F(RotatingWriterTest, RestartAppendsAndCountsTheExistingSize) {
  fs::create_directories(dir.file("logs"));
  writeWholeFile(path(), std::string(50, 'p'));
  auto w = open(100);
  ASSERT_TRUE(w);
  writeOK(*w, std::string(50, 'q'));
  EXPECT_EQ(readWholeFile(path()), std::string(50, 'p') + std::string(50, 'q'));
  EXPECT_FALSE(fs::exists(backup()));
  writeOK(*w, "r");
  EXPECT_EQ(fs::file_size(backup()), 100u);
  EXPECT_EQ(readWholeFile(path()), "r");
}

TEST_F(RotatingWriterTest, OpenErrors) {
  writeWholeFile(dir.file("plain"), "x");
  auto noDir = newRotatingWriter(dir.file("plain/sub/zv.log"), 100);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message().rfind("create log directory: mkdir " + dir.file("plain") + ": ", 0), 0u)
      << noDir.error().message();

  fs::create_directories(dir.file("adir"));
  auto isDir = newRotatingWriter(dir.file("adir"), 100);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "open " + dir.file("adir") + ": is a directory");
}

TEST_F(RotatingWriterTest, CloseTwiceAndWriteAfterClose) {
  auto w = open(100);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close());
  auto again = w->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close " + path() + ": file already closed");
  auto r = w->Write("x");
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "write " + path() + ": file already closed");
}

// The backup path is a folder that cannot be replaced: the rename fails, the
// log keeps its content and goes on growing, and the failure is reported
// once for the whole run of failures.
TEST_F(RotatingWriterTest, FailedRenameKeepsTheLogAndReportsOnce) {
  auto w = open(10);
  ASSERT_TRUE(w);
  fs::create_directories(backup() + "/keep");
  writeOK(*w, "0123456789");
  writeOK(*w, "abc");
  writeOK(*w, "def");
  writeOK(*w, "ghi");
  EXPECT_EQ(readWholeFile(path()), "0123456789abcdefghi");
  auto reps = takeReports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].rfind("log rotation failed: rename " + path() + " " + backup() + ": ", 0), 0u) << reps[0];
  EXPECT_EQ(reps[0].back(), '\n');

  // Once the obstacle is gone, the next write rotates.
  fs::remove_all(backup());
  writeOK(*w, "jk");
  EXPECT_EQ(readWholeFile(backup()), "0123456789abcdefghi");
  EXPECT_EQ(readWholeFile(path()), "jk");
  EXPECT_TRUE(takeReports().empty());

  // A new run of failures is reported again.
  fs::remove(backup());
  fs::create_directories(backup() + "/keep");
  writeOK(*w, "0123456789");
  EXPECT_EQ(takeReports().size(), 1u);
  EXPECT_EQ(readWholeFile(path()), "jk0123456789");
}

// The log's folder vanishes: no new log can be opened, writes fail and are
// reported once; the writer recovers when the folder is back.
TEST_F(RotatingWriterTest, FailedReopenFailsWritesUntilItCanRotate) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not delete a folder that holds an open file";
#endif
  auto w = open(10);
  ASSERT_TRUE(w);
  writeOK(*w, "0123456789");
  fs::remove_all(dir.file("logs"));
  for (int i = 0; i < 3; ++i) {
    auto r = w->Write("more");
    EXPECT_EQ(r.n, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "write " + path() + ": file already closed");
  }
  auto reps = takeReports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0], "log rotation failed: open " + path() + ": no such file or directory\n");

  fs::create_directories(dir.file("logs"));
  writeOK(*w, "back");
  EXPECT_EQ(readWholeFile(path()), "back");
  EXPECT_TRUE(takeReports().empty());
}

// The report is made without the writer's lock: a reporter that writes
// into the same writer (as standard error does in service mode) must not
// deadlock.
TEST_F(RotatingWriterTest, ReportIsMadeWithoutTheLock) {
  auto w = open(10);
  ASSERT_TRUE(w);
  rotatingWriter* raw = w.get();
  std::atomic<int> calls{0};
  w->setFailureReporter([raw, &calls](std::string_view line) {
    ++calls;
    (void)raw->Write(line);
  });
  fs::create_directories(backup() + "/keep");
  writeOK(*w, "0123456789");
  bool done = finishesWithin(10s, [raw] { (void)raw->Write("x"); });
  ASSERT_TRUE(done) << "Write deadlocked while reporting";
  EXPECT_EQ(calls.load(), 1);  // the report's own write did not report again
  std::string log = readWholeFile(path());
  EXPECT_EQ(log.rfind("0123456789x", 0), 0u) << log;
  EXPECT_NE(log.find("log rotation failed: rename "), std::string::npos) << log;
  if (!done) (void)w.release();  // still in use by the hung thread
}

TEST_F(RotatingWriterTest, DefaultReportGoesToStandardError) {
  auto created = newRotatingWriter(path(), 10);
  ASSERT_TRUE(created);
  auto& w = **created;
  fs::create_directories(backup() + "/keep");
  std::string errFile = dir.file("stderr.txt");
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  writeOK(w, "0123456789");
  writeOK(w, "x");
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(readWholeFile(errFile).rfind("log rotation failed: rename ", 0), 0u) << readWholeFile(errFile);
}

// ---- copy threads ----

// Runs copyStream on a fresh pipe's read end; the caller writes into `in`.
struct PipeCopy {
  explicit PipeCopy(Writer& to) : target(&to) {
    auto p = platform::makePipe();
    if (!p) std::abort();
    in = p->writeEnd;
    out = p->readEnd;
  }
  // Copies while `feed` writes into the pipe on its own thread and then
  // closes it; true when copyStream returned within the limit.
  bool run(std::function<void(platform::FileHandle)> feed, std::chrono::milliseconds limit = 20s) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a copier that quit must fail the test, not kill it
#endif
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([from = out, to = target, done] {
      copyStream(from, *to);
      done->set_value();
    }).detach();
    std::thread([feed = std::move(feed), fd = in] {
      feed(fd);
      (void)platform::closeHandle(fd, "");
    }).detach();
    bool finished = fut.wait_for(limit) == std::future_status::ready;
    if (finished) (void)platform::closeHandle(out, "");
    return finished;
  }
  platform::FileHandle in = platform::invalidFileHandle;
  platform::FileHandle out = platform::invalidFileHandle;
  Writer* target;
};

void writeAll(platform::FileHandle h, std::string_view data) {
  std::size_t written = 0;
  (void)platform::writeHandle(h, data, "pipe", written);
}

TEST(CopyStream, KeepsDrainingWhenTheLogFails) {
  RecordingWriter log;
  log.failing = true;
  PipeCopy copy(log);
  const std::string block(4096, 'w');
  constexpr int blocks = 256;  // 1 MiB, far more than a pipe holds
  ASSERT_TRUE(copy.run([block](platform::FileHandle fd) {
    for (int i = 0; i < blocks; ++i) writeAll(fd, block);
  })) << "copy stopped draining its pipe";
  EXPECT_EQ(log.all().size(), block.size() * blocks);
}

// When a read fills the buffer and cuts a line, the unfinished line waits
// for the rest, so each chunk handed on ends at a line end and no colour
// sequence is split.
TEST(CopyStream, FullReadsAreCutAtLineEnds) {
  RecordingWriter target;
  ansiStripWriter strip(target);
  PipeCopy copy(strip);
  std::string input, want;
  for (int i = 0; input.size() < 60000; ++i) {
    std::string text = "line " + std::to_string(i) + " of the log";
    input += "\x1b[32m[delivered]\x1b[0m " + text + "\n";
    want += "[delivered] " + text + "\n";
  }
  input += "tail without end";
  want += "tail without end";
  // Everything is in the pipe before the first read.
  writeAll(copy.in, input);
  ASSERT_TRUE(copy.run([](platform::FileHandle) {}));
  EXPECT_EQ(target.all(), want);
  ASSERT_GE(target.chunks.size(), 2u);
  for (std::size_t i = 0; i + 1 < target.chunks.size(); ++i) {
    EXPECT_EQ(target.chunks[i].back(), '\n') << "chunk " << i;
  }
}

// ---- setupServiceLogging ----

TEST(ServiceLogging, UnusableLogFolderLeavesStreamsAlone) {
  TempDir dir;
  writeWholeFile(dir.file("plain"), "x");
  fakes::MemoryStateStore store;
  store.serviceConfig.emplace().LogFile = dir.file("plain/zv.log");
  struct stat before {}, after {};
  ASSERT_EQ(::fstat(1, &before), 0);
  auto r = setupServiceLogging(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create log directory: mkdir " + dir.file("plain") + ": ", 0), 0u)
      << r.error().message();
  ASSERT_EQ(::fstat(1, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace zv::cli
