#include "cli/interrupts.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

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
