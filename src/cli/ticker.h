#pragma once
// A periodic timer for polling loops: ticks fall on a fixed grid (start +
// k * period). A tick that passes while the caller is busy is dropped, not
// queued, so a slow poll delays the next one to the following tick instead
// of causing a burst.

#include <chrono>

namespace zv::cli {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  // Sleeps until the next tick that has not passed yet.
  void wait();

  // The first tick of the grid through `scheduled` that is not before `now`.
  static Clock::time_point nextTick(Clock::time_point scheduled, Clock::time_point now, Clock::duration period);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace zv::cli
