/*
 * Runs a program on a pseudo-terminal so a test can type to it, read its screen output and check
 * terminal modes. There is no reader thread: output is collected only while pump runs, which
 * waitFor, waitForEcho and wait call as they poll. Standard error can go to a pipe of its own,
 * read once the program has ended. wait stores the result in exit_, which also tells the
 * destructor that nothing is left to reap.
 */
#include "support/pty_session.h"

#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace zv::test {

namespace {

PtyExit exitFromStatus(int status) {
  PtyExit e;
  e.finished = true;
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

PtySession::PtySession(const PtyOptions& options) {
  // Everything the child needs is prepared before the fork: between fork and
  // exec a threaded parent's child may only make async-signal-safe calls.
  std::vector<std::string> argStrings{options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings, so argStrings must not change from here on.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStrings = environmentWith(options.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2] = {-1, -1};
  if (options.separateStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  struct winsize size {};
  // A fixed size, so output laid out by width does not depend on where the test runs.
  size.ws_row = 24;
  size.ws_col = 120;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // Replaces the terminal as standard error. The copy stays open across exec, while the pipe's
    // own descriptors close.
    if (errPipe[1] >= 0) ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  // With the parent's write end open, the read loop in wait() would never reach the end.
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  errPipe_ = errPipe[0];
}

PtySession::~PtySession() {
  // Once exit_ is set the process is reaped, and its number may belong to another.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (errPipe_ >= 0) ::close(errPipe_);
}

void PtySession::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to the terminal failed");
    }
    // The terminal may take only part of the bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// False means the terminal is closed; a time-out with nothing to read still returns true.
bool PtySession::pump(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd pfd{master_, POLLIN, 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  closed_ = true;  // EIO: every holder of the terminal's other side is gone
  return false;
}

// Pass the output's size from before an action as `from` to match only what came after it.
bool PtySession::waitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output_.size() > from && output_.find(text, from) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 100 ms, looking at the text again after each.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
      return output_.size() > from && output_.find(text, from) != std::string::npos;
    }
  }
}

struct termios PtySession::mode() const {
  struct termios t {};
  ::tcgetattr(master_, &t);
  return t;
}

bool PtySession::echoOn() const { return (mode().c_lflag & ECHO) != 0; }

bool PtySession::waitForEcho(bool on, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (echoOn() != on) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Reading meanwhile keeps the program from blocking on a full terminal buffer.
    pump(std::chrono::milliseconds(5));
  }
  return true;
}

// Reaches this one process, whereas a Ctrl+C typed into the terminal goes to its foreground
// process group.
void PtySession::sendSignal(int sig) { ::kill(pid_, sig); }

PtyExit PtySession::wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Drain what the program wrote before it ended.
      while (pump(std::chrono::milliseconds(50))) {
        // pump also returns true on a time-out, so this check ends the draining when another
        // process still holds the terminal open.
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) break;
      }
      if (errPipe_ >= 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(errPipe_, buf, sizeof buf)) > 0) error_.append(buf, static_cast<std::size_t>(n));
      }
      exit_ = exitFromStatus(status);
      return *exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return PtyExit{};
    // On a closed terminal pump returns at once; the sleep keeps this loop from spinning.
    if (!pump(std::chrono::milliseconds(20))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zv::test
