/*
 * Tests the limits in rising order and cuts off the remainder, so no value reaches the next unit
 * early.
 */
#include "base/elapsed_text.h"

#include <fmt/format.h>

namespace zv {

std::string elapsedText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < milliseconds(1)) return "<1 ms";
  if (d < seconds(1)) return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
  if (d < minutes(1)) {
    // 1290 ms gives 12 tenths: "1.2 s".
    const auto tenths = duration_cast<milliseconds>(d).count() / 100;
    return fmt::format("{}.{} s", tenths / 10, tenths % 10);
  }
  const auto secs = duration_cast<seconds>(d).count();
  return fmt::format("{}m{}s", secs / 60, secs % 60);
}

}  // namespace zv
