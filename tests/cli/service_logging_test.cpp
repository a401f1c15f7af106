// Service logging in a real process: the test binary runs itself as a child
// that turns on service logging and then writes to both standard streams
// from several threads at once.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "cli/console/emitter.h"
#include "cli/background/service_log.h"
#include "api/config.h"
#include "support/run_binary.h"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Together the threads write 4 * 300 events and 2 * 300 lines to standard error, 1800 in all,
// besides three single lines.
constexpr int emitterThreads = 4;
constexpr int stderrThreads = 2;
constexpr int perThread = 300;
const char* childFlag = "ZV_TEST_SERVICE_LOGGING_CHILD";

// The result depends on the two numbers alone, so the parent can work out the very lines the child
// wrote without any exchange between them.
tunnel::Event childEvent(int t, int i) {
  tunnel::Event e;
  e.Method = "POST";
  e.Path = "/t" + std::to_string(t) + "/" + std::to_string(i);
  e.EventID = "evt_" + std::to_string(i);
  switch (i % 3) {
    case 0:
      e.Kind = tunnel::kinds::received;
      break;
    case 1:
      e.Kind = tunnel::kinds::delivered;
      // Varies the status over the delivered events: i = 1, 4, 7 and 10 give 300, 200, 500 and
      // 400.
      e.StatusCode = 200 + 100 * (i % 4);
      e.DurationMs = i;
      break;
    default:
      e.Kind = tunnel::kinds::error;
      e.Message = "failed to send delivery response: thread " + std::to_string(t) + " item " + std::to_string(i);
  }
  return e;
}

std::string stderrLine(int t, int i) {
  return "stderr " + std::string(t == 0 ? "fprintf" : "write") + " " + std::to_string(t) + " " + std::to_string(i) +
         "\n";
}

// The child's side. Disabled so that it runs only when a parent asks for it.
TEST(ServiceLoggingChild, DISABLED_Run) {
  // Someone running all disabled tests by hand must not have their streams redirected, so the
  // child needs its variable as well.
  if (platform::getEnv(childFlag) != "1") GTEST_SKIP();
  std::string logPath = platform::getEnv("ZV_TEST_LOG_PATH");
  FileStateStore store;
  if (auto r = setupServiceLogging(store); !r) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().message().c_str());
    // The exit code tells the parent what happened: 2 for a failed setup, 3 for lines that did not
    // arrive in time, 0 for success. _Exit also skips the test framework's closing output, which
    // would otherwise end up in the log.
    std::_Exit(2);
  }
  std::cout << "from iostream" << std::endl;

  cliEmitter emitter;
  std::vector<std::thread> pool;
  for (int t = 0; t < emitterThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    pool.emplace_back([&emitter, t] {
      for (int i = 0; i < perThread; ++i) emitter.Emit(childEvent(t, i));
    });
  }
  for (int t = 0; t < stderrThreads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        std::string line = stderrLine(t, i);
        // One thread goes through stdio and the other straight to the descriptor, so both ways of
        // writing to standard error compete for whole lines.
        if (t == 0) {
          std::fprintf(stderr, "%s", line.c_str());
        } else {
          (void)!::write(2, line.data(), line.size());
        }
      }
    });
  }
  // The order matters: once the threads are joined and the emitter is flushed, END-OUT and END-ERR
  // are the last lines of their streams. Seeing both in the log means that everything before them
  // has arrived.
  for (auto& th : pool) th.join();
  emitter.flush();
  std::printf("END-OUT\n");
  std::fflush(stdout);
  (void)!::write(2, "END-ERR\n", 8);

  // The copy threads are never joined; wait until both streams' last lines
  // have reached the log.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto log = platform::readFile(logPath);
    if (log && log->find("END-OUT\n") != std::string::npos && log->find("END-ERR\n") != std::string::npos) {
      std::_Exit(0);
    }
    std::this_thread::sleep_for(10ms);
  }
  std::_Exit(3);
}

class ServiceLoggingProcess : public testing::Test {
 protected:
  test::RunResult runChild(const std::string& logPath) {
    auto self = platform::executablePath();
    EXPECT_TRUE(self);
    test::RunOptions opts;
    opts.program = *self;
    opts.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=ServiceLoggingChild.DISABLED_Run"};
    opts.env = home.env();
    opts.env[childFlag] = "1";
    opts.env["ZV_SERVICE"] = "1";
    opts.env["ZV_TEST_LOG_PATH"] = logPath;
    // Longer than the child's own 20 second wait, so that lost lines show up as exit code 3 and
    // not as a timeout.
    opts.timeout = 60s;
    return test::runProgram(opts);
  }

  // Every line the child writes after the redirection, once each.
  static std::map<std::string, int> expectedLines() {
    std::map<std::string, int> want;
    ++want["from iostream\n"];
    ++want["END-OUT\n"];
    ++want["END-ERR\n"];
    for (int t = 0; t < emitterThreads; ++t) {
      // The log has its colours removed, so the expected lines must lose them too.
      for (int i = 0; i < perThread; ++i) ++want[stripANSI(renderEvent(childEvent(t, i)))];
    }
    for (int t = 0; t < stderrThreads; ++t) {
      for (int i = 0; i < perThread; ++i) ++want[stderrLine(t, i)];
    }
    return want;
  }

  // Returns void because ASSERT macros need that. A failed ASSERT leaves this helper but not the
  // test that called it.
  static void expectWholeLines(const std::string& log) {
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "escape sequence left in the log";
    std::map<std::string, int> got;
    std::size_t start = 0;
    while (start < log.size()) {
      auto nl = log.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "unterminated tail: " << log.substr(start);
      // The newline is kept as part of the line: in "ab\ncd\n" the first has start 0 and nl 2,
      // giving 3 characters.
      ++got[log.substr(start, nl + 1 - start)];
      start = nl + 1;
    }
    auto want = expectedLines();
    // This pass finds torn, mixed or repeated lines, and the next one finds those that never
    // arrived.
    for (const auto& [line, n] : got) {
      auto it = want.find(line);
      EXPECT_TRUE(it != want.end() && it->second == n) << "unexpected or mixed line (x" << n << "): " << line;
    }
    for (const auto& [line, n] : want) {
      EXPECT_TRUE(got.contains(line)) << "missing: " << line;
    }
  }

  test::IsolatedHome home;
};

TEST_F(ServiceLoggingProcess, BothStreamsReachTheDefaultLogWithoutColours) {
  std::string logPath = home.localAppData.file("zv/zv.log");
  auto res = runChild(logPath);
  ASSERT_FALSE(res.timedOut);
  ASSERT_EQ(res.exitCode, 0) << res.out << res.err;
  // What was printed before the redirection stayed on the real output.
  EXPECT_NE(res.out.find("[ RUN      ] ServiceLoggingChild.DISABLED_Run"), std::string::npos) << res.out;
  // Empty because the child's writes to standard error went to the log instead of the real stream.
  EXPECT_EQ(res.err, "");
  std::string log = test::readWholeFile(logPath);
  EXPECT_EQ(log.find("[ RUN"), std::string::npos);
  expectWholeLines(log);
  if (test::hasPermissionBits()) {
    EXPECT_EQ(test::fileMode(logPath), 0600u);
  }
}

TEST_F(ServiceLoggingProcess, ConfiguredLogFileIsAppendedTo) {
  std::string logPath = home.home.file("custom/logs/service.log");
  api::ServiceConfig cfg;
  cfg.Port = 8080;
  cfg.Host = "localhost";
  cfg.LogFile = logPath;
  fs::create_directories(home.localAppData.file("zv"));
  // The configuration must exist before the child starts, since the child reads the log path from
  // it during setup.
  test::writeWholeFile(home.localAppData.file("zv/config.json"), api::encodeServiceConfig(cfg));
  fs::create_directories(home.home.file("custom/logs"));
  test::writeWholeFile(logPath, "earlier run\n");

  auto res = runChild(logPath);
  ASSERT_FALSE(res.timedOut);
  ASSERT_EQ(res.exitCode, 0) << res.out << res.err;
  std::string log = test::readWholeFile(logPath);
  // Searching backwards from position 0 can match just at the start, so this proves the earlier
  // text was neither overwritten nor moved.
  ASSERT_EQ(log.rfind("earlier run\n", 0), 0u);
  expectWholeLines(log.substr(std::string("earlier run\n").size()));
  EXPECT_FALSE(fs::exists(home.localAppData.file("zv/zv.log")));
}

}  // namespace
}  // namespace zv::cli
