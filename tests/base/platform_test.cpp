// The platform layer against the real system, on whichever platform the
// tests were built for.
#include "base/platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include <fmt/format.h>

#include "base/path.h"
#include "support/child_process.h"
#include "support/program_paths.h"
#include "support/run_binary.h"

namespace zv::platform {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

#ifdef _WIN32
// A constant and not more #ifdef blocks: the tests that branch on it have both branches compiled
// on either platform.
constexpr bool windowsBuild = true;
#else
constexpr bool windowsBuild = false;
#endif

TEST(PlatformValues, NameTheBuildsPlatform) {
  EXPECT_EQ(osName(), windowsBuild ? "windows" : "linux");
  // There is one expected value, so a build for another processor fails here.
  EXPECT_EQ(archName(), "amd64");
  EXPECT_EQ(pathSeparator(), windowsBuild ? '\\' : '/');
  EXPECT_EQ(executableSuffix(), windowsBuild ? ".exe" : "");
}

TEST(Environment, KeepsUtf8AndTellsEmptyFromUnset) {
  // The bytes are spelled out as escapes, so the value does not depend on the encoding the
  // compiler assumes for the source.
  const std::string value = "caf\xC3\xA9 \xE2\x9C\x93";
  ASSERT_TRUE(setEnv("ZV_PLATFORM_TEST", value));
  EXPECT_EQ(getEnv("ZV_PLATFORM_TEST"), value);
  ASSERT_TRUE(setEnv("ZV_PLATFORM_TEST", ""));
  // Starts non-empty, so that the empty string seen afterwards proves lookupEnv() wrote to it.
  std::string seen = "x";
  EXPECT_TRUE(lookupEnv("ZV_PLATFORM_TEST", seen));
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(lookupEnv("ZV_PLATFORM_TEST_NEVER_SET", seen));
  // getEnv() gives "" for an unset name as well as for an empty value; lookupEnv() is the call
  // that tells them apart.
  EXPECT_EQ(getEnv("ZV_PLATFORM_TEST_NEVER_SET"), "");
}

TEST(Process, KnowsItsOwnProgramFile) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  // Tied to the name of the test program: renaming that build target means changing this text.
  EXPECT_THAT(*exe, EndsWith(std::string("zv_base_tests") + std::string(executableSuffix())));
  EXPECT_TRUE(fileExists(*exe));
  EXPECT_GT(processId(), 0);
}

TEST(Files, WriteReadAppendRenameAndRemoveUnderUtf8Names) {
  test::TempDir dir;
  const std::string folder = joinPath({dir.path(), "d\xC3\xA9j\xC3\xA0", "sub"});
  ASSERT_TRUE(makeDirs(folder, 0700));
  ASSERT_TRUE(makeDirs(folder, 0700)) << "an existing folder is fine";
  const std::string file = joinPath({folder, "n\xC3\xB8te.txt"});
  ASSERT_TRUE(writeFile(file, "first", 0600));
  // The file already holds the 5 bytes of "first", so the 7 appended bytes must bring the size to
  // 5 + 7 = 12.
  auto h = openAppendFile(file, 0600);
  ASSERT_TRUE(h) << h.error().message();
  std::size_t written = 0;
  ASSERT_TRUE(writeHandle(*h, " second", file, written));
  EXPECT_EQ(written, 7u);
  // Asked while the handle is still open. The fallback of -1 turns a failed call into a plain
  // mismatch.
  EXPECT_EQ(fileSizeOf(*h, file).value_or(-1), 12);
  // Closed before the rename below, since Windows can refuse to rename a file that is still open.
  ASSERT_TRUE(closeHandle(*h, file));
  EXPECT_EQ(readFile(file).value_or(""), "first second");

  const std::string other = joinPath({folder, "other.txt"});
  ASSERT_TRUE(writeFile(other, "old", 0600));
  ASSERT_TRUE(renamePath(file, other)) << "an existing target is replaced";
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(readFile(other).value_or(""), "first second");
  ASSERT_TRUE(removeFile(other));

  auto missing = readFile(other);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  // The wording is the same on both platforms, so callers and tests need no variant for Windows.
  EXPECT_EQ(missing.error().message(), "open " + other + ": no such file or directory");
}

TEST(Files, CopyFileCopiesMoreThanOneBufferAndReplacesTheTarget) {
  test::TempDir dir;
  // Above the copy's buffer, and not a multiple of it.
  std::string data(3 * (1 << 20) + 7, '\0');
  // The pattern repeats after 251 bytes, which does not line up with a power-of-two buffer, so a
  // block that is lost, repeated or misplaced changes the data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  const std::string from = joinPath({dir.path(), "pr\xC3\xB8gram"});
  const std::string to = joinPath({dir.path(), "copy"});
  ASSERT_TRUE(writeFile(from, data, 0755));
  // The old target is longer, 5 MiB against 3 MiB and 7 bytes, so a copy that did not cut it off
  // would leave a tail of x.
  ASSERT_TRUE(writeFile(to, std::string(5 << 20, 'x'), 0600));
  auto copied = copyFile(from, to, 0755);
  ASSERT_TRUE(copied) << copied.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of data on a mismatch.
  EXPECT_TRUE(readFile(to).value_or("") == data) << "the copy differs";

  auto missing = copyFile(joinPath({dir.path(), "gone"}), to, 0755);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("gone"), std::string::npos) << missing.error().message();
}

// Sorted, because directory_iterator gives no promise about order. The tests compare the whole
// list, which also reveals a temporary file left behind.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, CreatesAndReplacesWithTheGivenModeFromTheStart) {
  test::TempDir dir;
  const std::string file = joinPath({dir.path(), "state.json"});
  // Longer than "second", so that leftovers of the first version would show after the replacement.
  ASSERT_TRUE(replaceFile(file, "a longer first version", 0600)) << "a missing file is created";
  std::string tempMode;
  // The callback runs when the temporary file has been written but not yet renamed, the one moment
  // at which its mode can be seen. Returning success lets the rename go ahead.
  auto replaced = replaceFile(file, "second", 0600, [&](std::string_view temp) -> Result<void> {
    tempMode = fmt::format("{:o}", test::fileMode(std::string(temp)));
    return {};
  });
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(readFile(file).value_or(""), "second");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
  // The permission bits are checked just where the platform has them in this form.
  if (!windowsBuild) {
    EXPECT_EQ(tempMode, "600") << "never readable by others, not even before the rename";
    EXPECT_EQ(test::fileMode(file), 0600u);
  }
}

TEST(ReplaceFile, AFailureBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string file = joinPath({dir.path(), "credentials.json"});
  ASSERT_TRUE(replaceFile(file, "old", 0600));
  std::string written;
  // The callback's error stands for a failure at the last moment: replaceFile() must give up, pass
  // the message on unchanged and clear its temporary file away.
  auto r = replaceFile(file, "new contents", 0600, [&](std::string_view temp) -> Result<void> {
    written = readFile(temp).value_or("");
    return fail("no space left on device");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no space left on device");
  EXPECT_EQ(written, "new contents") << "the whole new file was on disk before the rename";
  EXPECT_EQ(readFile(file).value_or(""), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(ReplaceFile, AMissingFolderNamesTheFile) {
  test::TempDir dir;
  const std::string file = joinPath({dir.path(), "gone", "config.json"});
  auto r = replaceFile(file, "x", 0600);
  ASSERT_FALSE(r);
  // The message has to name the file the caller asked for, not the temporary one.
  EXPECT_EQ(r.error().message(), "open " + file + ": no such file or directory");
}

#ifndef _WIN32
TEST(ReplaceFile, AReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the injected failure covers this";
  test::TempDir dir;
  const std::string folder = joinPath({dir.path(), "locked"});
  const std::string file = joinPath({folder, "config.json"});
  ASSERT_TRUE(makeDirs(folder, 0700));
  ASSERT_TRUE(replaceFile(file, "old", 0600));
  // 0500 still lets the owner list and enter the folder but not create entries in it. The file
  // itself stays writable, so this tells replacing through a temporary file from writing in place.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  // The result is checked after the mode has been put back: an ASSERT leaves the test at once and
  // would otherwise leave the folder locked.
  auto r = replaceFile(file, "new", 0600);
  ::chmod(folder.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + file + ": permission denied");
  EXPECT_EQ(readFile(file).value_or(""), "old");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"config.json"});
}
#endif

TEST(Files, MakeDirsRefusesAFileInTheWay) {
  test::TempDir dir;
  const std::string file = joinPath({dir.path(), "file"});
  ASSERT_TRUE(writeFile(file, "x", 0600));
  // A path component that is a regular file cannot have folders below it, so this must fail and
  // not count as already existing.
  EXPECT_FALSE(makeDirs(joinPath({file, "sub"}), 0700));
}

TEST(Pipes, CarryBytesAndReportTheEnd) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  std::size_t written = 0;
  // Written before anyone reads, on the same thread. This works because five bytes fit into the
  // pipe's buffer; a large text could block here for good.
  ASSERT_TRUE(writeHandle(pipe->writeEnd, "hello", "pipe", written));
  // The read side sees the end once no write end is open. Without this close the loop below would
  // wait forever after "hello".
  ASSERT_TRUE(closeHandle(pipe->writeEnd, "pipe"));
  char buf[16];
  std::string got;
  for (;;) {
    // A pipe may hand over its bytes in several pieces, so they are gathered until a read of 0
    // bytes marks the end.
    auto n = readHandle(pipe->readEnd, buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(closeHandle(pipe->readEnd, "pipe"));
}

TEST(HostInformation, DescribesThisMachine) {
  EXPECT_NE(hostName(), "");
  EXPECT_GE(logicalProcessorCount(), 1);
  std::string user = userName();
  EXPECT_NE(user, "");
  if (windowsBuild) {
    EXPECT_THAT(user, HasSubstr("\\")) << "DOMAIN\\user";
  }
  auto addrs = interfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().message();
  // An address is raw bytes: 4 for IPv4, 16 for IPv6.
  for (const auto& a : *addrs) EXPECT_TRUE(a.bytes.size() == 4 || a.bytes.size() == 16);
}

TEST(TlsTrust, WindowsReadsTheSystemRootStore) {
  auto roots = systemRootCertificates();
  // Having no system store is not an error: on Linux the call succeeds with an empty list.
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(usesSystemCertificateStore(), windowsBuild);
  if (windowsBuild) {
    EXPECT_FALSE(roots->empty()) << "the ROOT store holds the trusted certificates";
  } else {
    EXPECT_TRUE(roots->empty()) << "OpenSSL's default paths serve";
  }
}

// Ends a process left running by a test.
void endProcess(long pid) {
  // childPidIn() returns -1 when it finds no number, and kill() with -1 signals every process the
  // user may signal, with 0 the caller's whole group. Neither may get through.
  if (pid <= 0) return;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  // Opening fails when the process has already ended, and then there is nothing left to do.
  if (h != nullptr) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

long childPidIn(const std::string& output) {
  auto at = output.find("child ");
  // Skips the 6 characters of "child " and reads up to the first non-digit, so "child 4711" gives
  // 4711. Without digits the result is 0, which endProcess() ignores.
  return at == std::string::npos ? -1 : std::strtol(output.c_str() + at + 6, nullptr, 10);
}

// The tool ends but leaves a child that holds the output pipe for two
// minutes: the call must end with the tool (the test's limit is far
// shorter than the child's life) and keep all the tool wrote.
TEST(RunTool, EndsWithTheToolWhenAChildKeepsItsOutputOpen) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = runTool(ZV_TOOL_LEAVING_CHILD, {"linger"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ran) << ran.error().message();
  const long child = childPidIn(ran->output);
  // Ended before the checks, so that a failed one does not leave the child running.
  endProcess(child);
  EXPECT_GT(child, 0) << ran->output;
  EXPECT_LT(took, std::chrono::seconds(60)) << "waited for the child, not the tool";
  // The tool's own exit status must come through although its child is still alive.
  EXPECT_EQ(ran->exitCode, 3);
  EXPECT_FALSE(ran->timedOut);
  EXPECT_THAT(ran->output, HasSubstr("tool output"));
  EXPECT_THAT(ran->output, HasSubstr("tool error"));
}

TEST(RunTool, EndsAToolThatOutlivesItsLimit) {
  // Running out of time is not an error of the call: the Result holds a value with timedOut set,
  // exit code -1 and the output written up to then.
  auto ran = runTool(ZV_TOOL_LEAVING_CHILD, {"hang"}, std::chrono::milliseconds(1500));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->timedOut);
  EXPECT_EQ(ran->exitCode, -1);
  EXPECT_THAT(ran->output, HasSubstr("started"));
}

#ifdef _WIN32
// The program under test, found by its bare name through PATH.
class RunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getEnv("PATH");
    // Put in front of the old PATH, so the bare name finds the program under test before any
    // installed copy.
    ASSERT_TRUE(setEnv("PATH", dirName(ZV_BINARY) + ";" + savedPath_));
  }
  // The environment belongs to the whole process, so later tests would see the changed PATH.
  void TearDown() override { (void)setEnv("PATH", savedPath_); }
  std::string savedPath_;
};

TEST_F(RunToolTest, FindsTheProgramAndCollectsBothStreams) {
  auto ok = runTool("zendrova", {"version"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_THAT(ok->output, HasSubstr("zendrova"));

  // An unknown command: exit status 1 and the error text from standard error.
  auto bad = runTool("zendrova", {"no such command"});
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ(bad->exitCode, 1);
  EXPECT_THAT(bad->output, HasSubstr("\"no such command\""));
}

TEST_F(RunToolTest, AMissingProgramIsAStartError) {
  // A program that cannot be started gives an error, whereas one that runs and fails gives a value
  // with its exit code.
  auto r = runTool("zv-no-such-tool", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"zv-no-such-tool\": executable file not found in %PATH%");
}

// ctest runs other test programs, and other copies of this one, at the same
// time: the program looked for is a private copy, and the test's own process
// must never be the answer.
TEST(FindProcess, FindsAnotherRunningCopyOfAProgramButNotItself) {
  auto self = executablePath();
  ASSERT_TRUE(self);
  // Not compared with 0, because another running copy of this test program may rightly be found.
  EXPECT_NE(findProcessByExecutable(*self), _getpid());

  test::TempDir dir;
  const std::string copy = dir.file("zendrova-copy.exe");
  std::filesystem::copy_file(ZV_BINARY, copy);
  // 0 means no such process; nothing has been started from the private copy yet.
  EXPECT_EQ(findProcessByExecutable(copy), 0);
  test::IsolatedHome home;
  auto env = home.env();
  env["ZV_SERVICE"] = "1";  // waits for a login instead of ending
  test::ChildProcess daemon(copy, {"listen"}, env);
  int found = 0;
  // The new process may not be visible at once. 200 tries with 50 ms between them allow about 10
  // seconds.
  for (int i = 0; i < 200 && found == 0; ++i) {
    found = findProcessByExecutable(copy);
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(found, daemon.pid());
  // Windows does not delete the file of a running program, so the process must end before the
  // temporary folder goes.
  daemon.kill();
  EXPECT_EQ(findProcessByExecutable(copy), 0);
}
#endif

}  // namespace
}  // namespace zv::platform
