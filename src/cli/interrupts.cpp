#include "cli/interrupts.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zv::cli {

namespace {

// idle: a signal ends the process at once; writing: a signal is recorded
// and the writer ends the process when its text is out; any other value is
// the recorded exit status. The handler may run on another thread (Windows
// runs it on one of its own), hence an atomic, lock-free state.
constexpr int idle = 0;
constexpr int writing = -1;
std::atomic<int> state{idle};
static_assert(std::atomic<int>::is_always_lock_free);

using Handler = void (*)(int);
Handler previousInt = SIG_DFL;
Handler previousTerm = SIG_DFL;

void onInterrupt(int sig) {
  const int status = 128 + sig;
  int expected = idle;
  if (state.compare_exchange_strong(expected, status)) std::_Exit(status);
  expected = writing;
  state.compare_exchange_strong(expected, status);  // the writer ends the process
}

void exitIfInterrupted() {
  const int status = state.load();
  if (status > 0) std::_Exit(status);
}

// A signal the process was told to ignore (as a background job may be)
// stays ignored.
Handler install(int sig) {
  Handler previous = std::signal(sig, onInterrupt);
  if (previous == SIG_IGN) std::signal(sig, SIG_IGN);
  return previous;
}

// The file RemoveOnInterrupt removes: a fixed buffer, since the handler may
// neither allocate nor take a lock.
char removedPath[4096];
char expectedText[4096];
std::size_t expectedSize = 0;  // 0: remove whatever the file holds
char readBack[4097];
Handler previousRemoveInt = SIG_DFL;
Handler previousRemoveTerm = SIG_DFL;

// Whether the file still holds the expected text. POSIX reads it with the
// calls a handler may make; Windows runs the handler on a thread of its own.
bool stillOurs() {
  if (expectedSize == 0) return true;
  std::size_t got = 0;
#ifndef _WIN32
  const int fd = ::open(removedPath, O_RDONLY);
  if (fd < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd, readBack + got, sizeof readBack - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof readBack) break;
  }
  ::close(fd);
#else
  std::FILE* f = std::fopen(removedPath, "rb");
  if (f == nullptr) return false;
  got = std::fread(readBack, 1, sizeof readBack, f);
  std::fclose(f);
#endif
  return got == expectedSize && std::memcmp(readBack, expectedText, got) == 0;
}

void onInterruptRemove(int sig) {
  if (stillOurs()) std::remove(removedPath);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

Handler installRemove(int sig) {
  Handler previous = std::signal(sig, onInterruptRemove);
  if (previous == SIG_IGN) std::signal(sig, SIG_IGN);
  return previous;
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path, const std::string& onlyIf) {
  if (path.size() >= sizeof removedPath) return;  // no such folder in practice; the file stays
  if (onlyIf.size() > sizeof expectedText) return;
  std::memcpy(removedPath, path.c_str(), path.size() + 1);
  std::memcpy(expectedText, onlyIf.data(), onlyIf.size());
  expectedSize = onlyIf.size();
  previousRemoveInt = installRemove(SIGINT);
  previousRemoveTerm = installRemove(SIGTERM);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (removedPath[0] == '\0') return;
  std::signal(SIGINT, previousRemoveInt == SIG_ERR ? SIG_DFL : previousRemoveInt);
  std::signal(SIGTERM, previousRemoveTerm == SIG_ERR ? SIG_DFL : previousRemoveTerm);
  removedPath[0] = '\0';
}

ExitOnInterrupt::ExitOnInterrupt() {
  state.store(idle);
  previousInt = install(SIGINT);
  previousTerm = install(SIGTERM);
}

ExitOnInterrupt::~ExitOnInterrupt() {
  std::signal(SIGINT, previousInt == SIG_ERR ? SIG_DFL : previousInt);
  std::signal(SIGTERM, previousTerm == SIG_ERR ? SIG_DFL : previousTerm);
}

void writeWhole(platform::StdStream which, std::string_view text) {
  std::fflush(which == platform::StdStream::Output ? stdout : stderr);
  int expected = idle;
  if (!state.compare_exchange_strong(expected, writing)) exitIfInterrupted();
  // A failed write has nowhere to be reported.
  (void)platform::writeStdStream(which, text);
  expected = writing;
  if (!state.compare_exchange_strong(expected, idle)) exitIfInterrupted();
}

}  // namespace zv::cli
