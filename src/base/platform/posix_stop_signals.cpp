// POSIX implementation of the platform layer's stop requests: SIGINT and
// SIGTERM. The handler only notes the signal and wakes a thread of ours
// through a pipe; that thread raises the stop, since stop callbacks may
// take locks and allocate, which a signal handler must not.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

constexpr int stopSignalNumbers[] = {SIGINT, SIGTERM};

// Read by the handler, which may run on any thread at any time: atomics
// that need no lock.
std::atomic<int> requested{0};
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
  int none = 0;
  if (!requested.compare_exchange_strong(none, sig)) {
    // Asked twice: the user wants it gone now.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int savedErrno = errno;
  const char wake = 1;
  if (int fd = wakeFd.load(); fd >= 0) (void)!::write(fd, &wake, 1);
  errno = savedErrno;
}

}  // namespace

struct StopSignals::Impl {
  std::stop_source source;
  int readFd = -1;
  struct sigaction previous[2] {};
  bool installed[2] = {false, false};
  std::thread watcher;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  requested.store(0);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no handling: the signals end the process as before
  impl_->readFd = fds[0];
  wakeFd.store(fds[1]);
  impl_->watcher = std::thread([impl = impl_.get()] {
    char wake = 0;
    for (;;) {
      const ssize_t n = ::read(impl->readFd, &wake, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) impl->source.request_stop();
      return;  // woken, or the pipe closed
    }
  });
  for (int i = 0; i < 2; ++i) {
    struct sigaction current {};
    if (::sigaction(stopSignalNumbers[i], nullptr, &current) != 0) continue;
    // A signal the process was told to ignore (as a background job may be)
    // stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the threads' own system calls go on undisturbed
    impl_->installed[i] = ::sigaction(stopSignalNumbers[i], &sa, &impl_->previous[i]) == 0;
  }
}

StopSignals::~StopSignals() {
  for (int i = 0; i < 2; ++i) {
    if (impl_->installed[i]) ::sigaction(stopSignalNumbers[i], &impl_->previous[i], nullptr);
  }
  if (int fd = wakeFd.exchange(-1); fd >= 0) ::close(fd);  // ends the watcher
  if (impl_->watcher.joinable()) impl_->watcher.join();
  if (impl_->readFd >= 0) ::close(impl_->readFd);
}

std::stop_token StopSignals::token() const { return impl_->source.get_token(); }

int StopSignals::signal() const { return requested.load(); }

void StopSignals::endProcess() const {
  const int sig = signal() != 0 ? signal() : SIGTERM;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // should the signal be blocked on this thread
}

}  // namespace zv::platform

#endif
