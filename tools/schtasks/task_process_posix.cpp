// The task's process on POSIX: started in a session of its own, recognised
// by process ID plus start time, ended as a process group.
#ifndef _WIN32

#include "task_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/win_cmdline.h"

extern char** environ;

namespace zv::standin {

namespace {

// State letter and start time of a process from /proc/<pid>/stat.
std::optional<std::pair<char, std::uint64_t>> procStat(int pid) {
  auto text = platform::readFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name in parentheses may hold blanks: fields follow the last ')'.
  auto paren = text->rfind(')');
  if (paren == std::string::npos || paren + 2 >= text->size()) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t pos = paren + 2;
  while (pos < text->size()) {
    auto end = text->find(' ', pos);
    if (end == std::string::npos) end = text->size();
    fields.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  return std::pair{fields[0][0], std::strtoull(fields[19].c_str(), nullptr, 10)};
}

void writeAll(int fd, const void* data, std::size_t size) {
  while (::write(fd, data, size) < 0 && errno == EINTR) {
  }
}

// In the child: everything a freshly started program expects, then exec.
[[noreturn]] void execDetached(const TaskAction& action, char** argv, char** envp, int errorFd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  int err = 0;
  if (::chdir(action.workingDirectory.c_str()) != 0) {
    err = errno;
  } else {
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0) {
      err = errno;
    } else {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      if (devNull > 2) ::close(devNull);
      ::execvpe(argv[0], argv, envp);
      err = errno;
    }
  }
  writeAll(errorFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<RunningTask> startDetached(const TaskAction& action, const std::map<std::string, std::string>& extraEnv) {
  // Everything the children need is prepared before forking.
  std::vector<std::string> argText{action.command};
  for (auto& a : splitWindowsArgs(action.arguments)) argText.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (!extraEnv.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [name, value] : extraEnv) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The pipe closes on a successful exec and otherwise carries the errno of the failure.
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(execPipe[0]);
    ::close(execPipe[1]);
    return fail(systemError("fork", action.command, e));
  }
  if (child == 0) {
    // Leader of a session and process group of its own: detached from the
    // caller's terminal and signals, and ended as a group by /End.
    ::setsid();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execDetached(action, argv.data(), envp.data(), execPipe[1]);
  }
  ::close(execPipe[1]);
  int execError = 0;
  ssize_t n;
  while ((n = ::read(execPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(execPipe[0]);
  if (n > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(systemError("start", action.command, execError));
  }
  // This tool exits at once, so the running program is handed to the system's reaper.
  RunningTask task{static_cast<int>(child), 0};
  if (auto st = procStat(task.pid)) task.startTime = st->second;
  return task;
}

bool isRunning(const RunningTask& task) {
  if (task.pid <= 0) return false;
  auto st = procStat(task.pid);
  return st && st->first != 'Z' && st->second == task.startTime;
}

void endTask(const RunningTask& task, std::chrono::milliseconds grace) {
  if (!isRunning(task)) return;
  // The task leads its own session and process group: end everything it started.
  if (::kill(-task.pid, SIGTERM) != 0) ::kill(task.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (isRunning(task) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (isRunning(task) && ::kill(-task.pid, SIGKILL) != 0) ::kill(task.pid, SIGKILL);
  for (int i = 0; i < 40 && isRunning(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace zv::standin

#endif
