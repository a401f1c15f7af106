/*
 * Runs a program with its input at /dev/null and both output streams on pipes, and lets a test
 * wait for text or for the end. Two reader threads run pump, appending to out_ and err_ under m_
 * and waking waiters through cv_. waitExit or kill reaps the process; the destructor kills what
 * still runs and then joins the readers.
 */
#include "support/child_process.h"

#include "support/run_binary.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <stdexcept>

namespace zv::test {

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
// search advances by its length.
std::size_t countOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

#ifndef _WIN32
ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 copies at 1
  // and 2 do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto envStrings = environmentWith(env);
  auto envp = cStrings(envStrings);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  auto argv = cStrings(argStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next: if one stayed open here, the readers would never see
  // the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  pid_ = pid;
  // Started only after a successful spawn, because a throwing constructor never reaches the
  // destructor that joins them.
  outReader_ = std::thread([this, fd = outPipe[0]] { pump(fd, out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { pump(fd, err_); });
}

#endif

ChildProcess::~ChildProcess() {
  kill();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

#ifndef _WIN32
void ChildProcess::pump(std::intptr_t pipe, std::string& sink) {
  const int fd = static_cast<int>(pipe);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the stream; an error other than EINTR also ends the reading.
    if (n <= 0) break;
    {
      std::lock_guard lock(m_);
      sink.append(buf, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
}
#endif

std::string ChildProcess::out() const {
  std::lock_guard lock(m_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(m_);
  return err_;
}

// Searches everything collected so far, so text that came before the call counts too.
bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return countOf(out_, text) >= count; });
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

#ifndef _WIN32
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // exit(3) gives 3; death by a signal gives -1.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Once reaped, the number may be reused by another process, so kill() must no longer act on
      // it.
      pid_ = -1;
      // Joining first makes out() and err() complete when the exit code is returned.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A later waitExit returns this -1 at once.
  if (!exitCode_) exitCode_ = -1;
  pid_ = -1;
}
#endif

}  // namespace zv::test
