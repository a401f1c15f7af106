// POSIX implementation of the console input functions of the platform layer.
#ifndef _WIN32

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

// The terminal state that the signal handlers put back. Set before the
// handlers are installed and left alone while they are.
struct termios savedMode;
struct termios quietMode;
int ttyFd = -1;

constexpr int handledSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
constexpr int signalCount = sizeof handledSignals / sizeof handledSignals[0];
struct sigaction previousActions[signalCount];

void onSignal(int sig);

void installHandler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read sees EINTR after a stop and a continue
  ::sigaction(sig, &sa, nullptr);
}

// Puts the terminal back, then lets the signal do what it would have done.
// Only async-signal-safe calls.
void onSignal(int sig) {
  int savedErrno = errno;
  ::tcsetattr(ttyFd, TCSANOW, &savedMode);
  for (int i = 0; i < signalCount; ++i) {
    if (handledSignals[i] != sig) continue;
    ::sigaction(sig, &previousActions[i], nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::raise(sig);
    // Still here: the signal was ignored or handled, or the process stopped
    // (Ctrl-Z) and has been continued. Quiet input again.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    installHandler(sig);
    ::tcsetattr(ttyFd, TCSANOW, &quietMode);
  }
  errno = savedErrno;
}

// Switches the terminal to quiet input for its lifetime and restores it on
// every way out (return, error, or one of the handled signals).
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) {
    ttyFd = fd;
    quietMode = savedMode;
    // Echo and line editing off; signals from the keyboard stay on. Enter
    // arrives as a carriage return instead of being turned into a line feed.
    quietMode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    quietMode.c_lflag |= ISIG;
    quietMode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    quietMode.c_cc[VMIN] = 1;
    quietMode.c_cc[VTIME] = 0;
    for (int i = 0; i < signalCount; ++i) {
      ::sigaction(handledSignals[i], nullptr, &previousActions[i]);
      // A signal that the process ignores stays ignored.
      if (previousActions[i].sa_handler != SIG_IGN) installHandler(handledSignals[i]);
    }
    ok_ = ::tcsetattr(fd, TCSANOW, &quietMode) == 0;
    error_ = errno;
  }
  ~QuietTerminal() {
    ::tcsetattr(ttyFd, TCSANOW, &savedMode);
    for (int i = 0; i < signalCount; ++i) ::sigaction(handledSignals[i], &previousActions[i], nullptr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  bool ok() const { return ok_; }
  int error() const { return error_; }

 private:
  bool ok_ = false;
  int error_ = 0;
};

}  // namespace

Result<std::string> readPassword() {
  const int fd = STDIN_FILENO;
  if (::tcgetattr(fd, &savedMode) != 0) return fail(errnoText(errno));

  QuietTerminal quiet(fd);
  if (!quiet.ok()) return fail(errnoText(quiet.error()));

  std::string password;
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    if (n == 0) {
      if (password.empty()) return fail("EOF");
      return password;
    }
    switch (c) {
      case '\b':
      case 0x7f:
        if (!password.empty()) password.pop_back();
        break;
      case '\n':
        break;
      case '\r':
        return password;
      default:
        password.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace zv::platform

#endif
