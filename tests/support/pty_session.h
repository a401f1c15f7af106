#pragma once
// Runs a program (by default the built zendrova) under a pseudo-terminal, as
// a person at a terminal would: its standard input, output and error are
// the terminal. The test types into it, reads what the terminal shows
// (with \r\n line ends) and can look at the terminal's mode, for example to
// see that echo is off while a password is read.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_paths.h"

namespace zv::test {

struct PtyOptions {
  std::string program = ZV_BINARY;
  std::vector<std::string> args;
  // Variables to set (an empty optional removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  // Standard error goes to a pipe instead of the terminal (see errorOutput).
  bool separateStderr = false;
};

struct PtyExit {
  bool finished = false;  // false: still running when the wait ended
  int exitCode = -1;      // -1 when ended by a signal
  int signal = 0;         // the signal that ended it, if any
};

class PtySession {
 public:
  explicit PtySession(const PtyOptions& options);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types bytes into the terminal.
  void write(std::string_view bytes);
  // Reads until `text` has appeared in the output (anywhere after `from`);
  // false when the time runs out or the program ends first.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::size_t from = 0);
  // Waits until the terminal's echo is off (or back on); false on time-out.
  bool waitForEcho(bool on, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The terminal's current mode.
  struct termios mode() const;
  bool echoOn() const;

  void sendSignal(int sig);
  // Reads the rest of the output and waits for the program to end.
  PtyExit wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Everything the terminal has shown so far.
  const std::string& output() const { return output_; }
  // Standard error, with PtyOptions::separateStderr, once wait() has seen the end.
  const std::string& errorOutput() const { return error_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within `timeout`; false when the terminal is closed.
  bool pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  int errPipe_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  std::optional<PtyExit> exit_;
  std::string output_;
  std::string error_;
};

}  // namespace zv::test
