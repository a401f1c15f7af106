// POSIX implementation of the platform layer's stop requests: SIGINT and
// SIGTERM. The handler only notes the signal and writes a byte to a pipe;
// whoever watches the pipe raises the stop, since stop callbacks may take
// locks and allocate, which a signal handler must not. The watcher is a
// loop that runs anyway (a StopRequestWatch), or else a thread of ours that
// runs only while no such loop watches.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pipe's read end and who reads it. A watch shares it, so that its
// descriptor stays valid while its loop may still look at it.
struct Watching {
  std::stop_source source;
  int readFd = -1;                     // non-blocking
  int quitRead = -1, quitWrite = -1;   // ends our own thread when a watch takes over
  // Once the stop is raised or the signals are no longer handled, nothing
  // more comes: neither the thread nor a watch waits any longer.
  std::atomic<bool> over{false};
  std::mutex mu;  // for what follows
  std::thread own;
  bool lent = false;

  ~Watching() {
    closeFd(readFd);
    closeFd(quitRead);
    closeFd(quitWrite);
  }

  // After readFd turned readable. True once nothing more is to be watched.
  bool take() {
    char wake = 0;
    const ssize_t n = ::read(readFd, &wake, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return over.load();
    if (n == 1) source.request_stop();
    // Woken, or the pipe closed: the handler writes once at most.
    over.store(true);
    return true;
  }

  // Under mu.
  void startOwn() {
    if (over.load() || own.joinable()) return;
    own = std::thread([this] {
      pollfd fds[2] = {{readFd, POLLIN, 0}, {quitRead, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;  // a watch takes over
        if (fds[0].revents != 0 && take()) return;
      }
    });
  }
  // Under mu.
  void endOwn() {
    if (!own.joinable()) return;
    const char quit = 1;
    (void)!::write(quitWrite, &quit, 1);
    own.join();
    char drained[8];
    while (::read(quitRead, drained, sizeof drained) > 0) {
    }
  }
};

// The Watching of the StopSignals living now, for the watches to find.
std::mutex liveMu;
std::shared_ptr<Watching> live;

}  // namespace

struct StopSignals::Impl {
  std::shared_ptr<Watching> watching = std::make_shared<Watching>();
  struct sigaction previous[2] {};
  bool installed[2] = {false, false};
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  requested.store(0);
  Watching& w = *impl_->watching;
  int fds[2], quit[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no handling: the signals end the process as before
  if (::pipe2(quit, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  w.readFd = fds[0];
  w.quitRead = quit[0];
  w.quitWrite = quit[1];
  wakeFd.store(fds[1]);
  {
    std::lock_guard lock(w.mu);
    w.startOwn();
  }
  {
    std::lock_guard lock(liveMu);
    live = impl_->watching;
  }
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
  {
    std::lock_guard lock(liveMu);
    if (live == impl_->watching) live.reset();
  }
  // The closed pipe ends whoever watches: the thread, or a watch's wait.
  if (int fd = wakeFd.exchange(-1); fd >= 0) ::close(fd);
  Watching& w = *impl_->watching;
  std::lock_guard lock(w.mu);
  w.over.store(true);
  if (w.own.joinable()) w.own.join();
}

std::stop_token StopSignals::token() const { return impl_->watching->source.get_token(); }

int StopSignals::signal() const { return requested.load(); }

void StopSignals::endProcess() const {
  const int sig = signal() != 0 ? signal() : SIGTERM;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // should the signal be blocked on this thread
}

struct StopRequestWatch::Impl {
  std::shared_ptr<Watching> watching;  // null: nothing to watch
};

StopRequestWatch::StopRequestWatch() : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<Watching> w;
  {
    std::lock_guard lock(liveMu);
    w = live;
  }
  if (!w || w->readFd < 0) return;
  std::lock_guard lock(w->mu);
  if (w->lent || w->over.load()) return;
  // What the handler wrote meanwhile stays in the pipe for the loop.
  w->endOwn();
  w->lent = true;
  impl_->watching = std::move(w);
}

StopRequestWatch::~StopRequestWatch() {
  if (!impl_->watching) return;
  Watching& w = *impl_->watching;
  std::lock_guard lock(w.mu);
  w.lent = false;
  w.startOwn();
}

int StopRequestWatch::descriptor() const { return impl_->watching ? impl_->watching->readFd : -1; }

bool StopRequestWatch::take() { return impl_->watching && !impl_->watching->take(); }

}  // namespace zv::platform

#endif
