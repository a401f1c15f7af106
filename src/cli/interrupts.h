#pragma once
// Commands that run until the user stops them (logs --follow) end on a stop
// request without cutting an output line: while an ExitOnStop lives, the
// stop ends the process at once with status 128 + the signal number (130
// for Ctrl+C), unless a writeWhole is under way; then the process ends
// right after it.

#include <optional>
#include <stop_token>
#include <string_view>

#include "base/platform/platform.h"
#include "cli/stop_signal.h"

namespace zv::cli {

class ExitOnStop {
 public:
  explicit ExitOnStop(StopSignal& signal);
  // Whatever happens afterwards, the process is not ended by it.
  ~ExitOnStop();
  ExitOnStop(const ExitOnStop&) = delete;
  ExitOnStop& operator=(const ExitOnStop&) = delete;

 private:
  struct Exit {
    StopSignal* signal;
    void operator()() const;
  };
  std::optional<std::stop_callback<Exit>> onStop_;
};

// Writes the text to standard output or error in one piece (after anything
// stdio holds for that stream), with an ExitOnStop's ending held back
// meanwhile.
void writeWhole(platform::StdStream which, std::string_view text);

}  // namespace zv::cli
