// POSIX implementation of the platform layer's child processes and process lookup.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/platform/platform.h"

// Runs a tool as a child process with a time limit while collecting its output, and looks up a
// running process by its program file. runTool hands the child one pipe for both output streams,
// then alternates between a non-blocking waitpid and a short poll until the child ends or is
// killed, and empties the pipe a last time. findProcessByExecutable walks the numeric entries of
// /proc and compares resolved paths.
extern char** environ;

namespace zv::platform {

namespace {

// Closes the descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Error startError(std::string_view program, int errnum) {
  if (errnum == ENOENT) return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
  return Error(fmt::format("fork/exec {}: {}", program, errnoText(errnum)));
}

}  // namespace

// Fails only if the pipe or the start fails; a tool that starts and then exits with an error is
// still a successful call, told apart by exitCode and timedOut.
Result<ToolOutput> runTool(std::string_view program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  int ends[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies that dup2 makes as 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  FdGuard readEnd{ends[0]};
  FdGuard writeEnd{ends[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);

  std::vector<std::string> argText{std::string(program)};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argText, so argText must not change or go away before the
  // spawn.
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  int rc = ::posix_spawnp(&pid, argText[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(startError(program, rc));
  ::close(writeEnd.fd);
  // With this copy still open, reading would never reach the end of the pipe; -1 stops the guard
  // from closing the same number twice.
  writeEnd.fd = -1;

  // The tool's end, not the pipe's, ends the call: a process the tool left
  // behind may hold the writing end for ever.
  ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
  ToolOutput result;
  bool pipeOpen = true;
  auto drain = [&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN only means that the pipe is empty for now, while 0 means that no writer is left.
        if (n == 0 || errno != EAGAIN) pipeOpen = false;
        return;
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG a result of 0 means the tool is still running.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // A killed child must still be waited for, or it stays behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      break;
    }
    // Wake for output, and every few milliseconds to see whether the tool ended.
    pollfd p{readEnd.fd, POLLIN, 0};
    // Once the pipe has ended, poll gets no descriptors and is just a 10 ms sleep; a closed pipe
    // would otherwise wake it at once and spin the loop.
    if (::poll(&p, pipeOpen ? 1 : 0, 10) > 0) drain();
  }
  // Picks up what the tool wrote between the last poll and its end.
  drain();
  // A tool that calls exit(3) gives 3; one ended by a signal or by the time limit gives -1.
  result.exitCode = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Returns the first match, or 0 if there is none or /proc cannot be opened; the calling process
// itself is never reported.
int findProcessByExecutable(std::string_view exePath) {
  // /proc/<pid>/exe names the resolved program file, so compare resolved paths.
  std::string wanted(exePath);
  if (auto resolved = resolveSymlinks(exePath)) wanted = *resolved;

  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  const int self = processId();
  int found = 0;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps entries that are digits throughout: "self" yields no number, and "12ab" stops at the
    // 'a'.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    std::string link = fmt::format("/proc/{}/exe", pid);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = static_cast<int>(pid);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool processRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace zv::platform

#endif
