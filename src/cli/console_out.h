#pragma once
// Progress and result text on standard output, flushed at once so that a
// step's unfinished line is visible while the step runs.

#include <cstdio>
#include <string_view>

namespace zv::cli {

inline void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zv::cli
