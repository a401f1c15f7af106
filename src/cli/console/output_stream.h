#pragma once
// Where a command's text goes: standard output or error in the program,
// a string in tests.

#include <string_view>

#include "base/platform/platform.h"

namespace zv::cli {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes the text in one piece, at once: a step's unfinished line is
  // visible while the step runs.
  virtual void write(std::string_view text) = 0;
  // Whether a person reads it as it comes: only then does colour belong in it.
  virtual bool isTerminal() const { return false; }
};

// Standard output or error, written whole (see writeWhole).
class StandardStream final : public OutputStream {
 public:
  explicit StandardStream(platform::StdStream which) : which_(which) {}
  void write(std::string_view text) override;
  bool isTerminal() const override { return platform::isTerminal(which_); }

 private:
  platform::StdStream which_;
};

}  // namespace zv::cli
