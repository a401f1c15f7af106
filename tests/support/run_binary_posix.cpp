// Running programs, temporary folders and file modes on POSIX.
#ifndef _WIN32

#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zv::test {

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return vars;
}

RunResult runProgram(const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the original descriptors out of the program; the copies made by dup2 below
  // lack the flag and survive. If the program held the writing end of its own input, it would
  // never see that input end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) reaches
  // it and the descendants that stay in the group, but not the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argStrings{options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  auto argv = cStrings(argStrings);
  auto envStrings = environmentWith(options.env);
  auto envp = cStrings(envStrings);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  // The child's pipe ends are closed below in this process too: while it held a writing end,
  // reading the output would never reach the end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  RunResult result;
  std::size_t written = 0;
  int inFd = inPipe[1];
  // Closing the input at once shows the program an empty standard input instead of leaving it
  // waiting.
  if (options.stdinData.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  ::signal(SIGPIPE, SIG_IGN);
  // Input and both outputs are served in one loop, because a program blocked on a full output pipe
  // would stop reading its input. The loop ends when both outputs are closed, which may be before
  // the program exits.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // poll skips entries with a negative descriptor, so closed streams can keep their places.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          (i == 0 ? outFd : errFd) = -1;
        }
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take only part of the data, and `written` remembers where to go on. With
      // SIGPIPE ignored, a program that has closed its input causes an error here, which drops the
      // rest of the data without failing the run.
      ssize_t w = ::write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == options.stdinData.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (inFd >= 0) ::close(inFd);
  int status = 0;
  if (!result.timedOut) {
    // Output closed; give the process the rest of its time to exit.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        result.timedOut = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      ::usleep(5000);
    }
  }
  // After SIGKILL a blocking wait is short and leaves no zombie. If the program had already exited
  // while a descendant held the output open, its real exit code is still reported beside timedOut.
  if (result.timedOut) ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

void killProcess(int pid) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so only positive
  // ids pass.
  if (pid > 0) ::kill(pid, SIGKILL);
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives 0, the same as a file with no permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zv::test

#endif
