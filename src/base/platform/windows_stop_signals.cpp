// Windows implementation of the platform layer's stop requests: the
// console's control events. The system calls the handler on a thread of its
// own, so it may raise the stop itself.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <atomic>
#include <csignal>

#include "base/platform/platform.h"

namespace zv::platform {

struct StopSignals::Impl {
  std::stop_source source;
};

namespace {

// What a console program that Ctrl+C ends exits with (STATUS_CONTROL_C_EXIT).
constexpr UINT interruptedStatus = 0xC000013AU;

std::atomic<int> requested{0};
std::atomic<StopSignals::Impl*> current{nullptr};

BOOL WINAPI onControl(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
      sig = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int none = 0;
  if (!requested.compare_exchange_strong(none, sig)) ::ExitProcess(interruptedStatus);  // asked twice
  if (auto* impl = current.load()) impl->source.request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For a closing console the system ends the process as soon as this
  // returns: the stop gets the time the system allows, and the process
  // ends by itself when it is done.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  requested.store(0);
  current.store(impl_.get());
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  current.store(nullptr);
}

std::stop_token StopSignals::token() const { return impl_->source.get_token(); }

int StopSignals::signal() const { return requested.load(); }

void StopSignals::endProcess() const { ::ExitProcess(interruptedStatus); }

// The console's handler runs on a thread the system starts for the event:
// no loop has anything to watch.
struct StopRequestWatch::Impl {};

StopRequestWatch::StopRequestWatch() : impl_(std::make_unique<Impl>()) {}
StopRequestWatch::~StopRequestWatch() = default;
int StopRequestWatch::descriptor() const { return -1; }
bool StopRequestWatch::take() { return false; }

}  // namespace zv::platform

#endif
