#pragma once
// How a command that runs until it is stopped (listen, logs --follow,
// inspect) hears of Ctrl+C and termination requests: one stop token, raised
// by the first request while the command watches for them; a second
// request ends the process at once.

#include <functional>
#include <memory>
#include <stop_token>

namespace zv::cli {

class StopSignal {
 public:
  virtual ~StopSignal() = default;
  virtual std::stop_token token() const = 0;
  // The signal that asked for the stop (SIGINT, SIGTERM); 0 before any did.
  virtual int signal() const = 0;
  // After the command has cleaned up: ends the process as the request would
  // have ended it without us. Returns only where no process is to end (in
  // tests).
  virtual void endProcess() = 0;
};

// Starts watching for stop requests until the returned object is destroyed.
using StopSignalFactory = std::function<std::unique_ptr<StopSignal>()>;

// The process's own: Ctrl+C, SIGTERM and their Windows kin.
std::unique_ptr<StopSignal> watchProcessStopSignals();

}  // namespace zv::cli
