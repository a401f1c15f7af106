#include "cli/interrupts.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zv::cli {

namespace {

// idle: a stop ends the process at once; writing: a stop is recorded and
// the writer ends the process when its text is out; any other value is the
// recorded exit status. The stop arrives on the stop handler's thread while
// any thread may be writing, hence one atomic state.
constexpr int idle = 0;
constexpr int writing = -1;
std::atomic<int> state{idle};

void exitIfStopped() {
  const int status = state.load();
  if (status > 0) std::_Exit(status);
}

}  // namespace

void ExitOnStop::Exit::operator()() const {
  const int status = 128 + signal->signal();
  int expected = idle;
  if (state.compare_exchange_strong(expected, status)) std::_Exit(status);
  expected = writing;
  state.compare_exchange_strong(expected, status);  // the writer ends the process
}

ExitOnStop::ExitOnStop(StopSignal& signal) {
  state.store(idle);
  onStop_.emplace(signal.token(), Exit{&signal});
}

ExitOnStop::~ExitOnStop() { onStop_.reset(); }

void writeWhole(platform::StdStream which, std::string_view text) {
  std::fflush(which == platform::StdStream::Output ? stdout : stderr);
  int expected = idle;
  if (!state.compare_exchange_strong(expected, writing)) exitIfStopped();
  // A failed write has nowhere to be reported.
  (void)platform::writeStdStream(which, text);
  expected = writing;
  if (!state.compare_exchange_strong(expected, idle)) exitIfStopped();
}

}  // namespace zv::cli
