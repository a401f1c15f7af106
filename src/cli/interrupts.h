#pragma once
// Commands that run until the user stops them (logs --follow) end on
// Ctrl+C (SIGINT) or a termination request (SIGTERM) without cutting an
// output line: while an ExitOnInterrupt lives, such a signal ends the
// process at once with status 128 + the signal number (130 for Ctrl+C),
// unless a writeWhole is under way; then the process ends right after it.

#include <string>
#include <string_view>

#include "base/platform/platform.h"

namespace zv::cli {

class ExitOnInterrupt {
 public:
  ExitOnInterrupt();   // installs the handlers
  ~ExitOnInterrupt();  // puts the previous ones back
  ExitOnInterrupt(const ExitOnInterrupt&) = delete;
  ExitOnInterrupt& operator=(const ExitOnInterrupt&) = delete;
};

// Commands that the interrupt ends at once (listen) still take a file of
// theirs along: while a RemoveOnInterrupt lives, Ctrl+C (SIGINT) or SIGTERM
// removes the file, then ends the process by the same signal as before.
// With `onlyIf` given, the file is removed only while it still holds exactly
// that text (another run may have written its own since).
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const std::string& path, const std::string& onlyIf = {});  // installs the handlers
  ~RemoveOnInterrupt();                                  // puts the previous ones back
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
};

// Writes the text to standard output or error in one piece (after anything
// stdio holds for that stream), with interrupts held back meanwhile.
void writeWhole(platform::StdStream which, std::string_view text);

}  // namespace zv::cli
