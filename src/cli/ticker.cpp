/*
 * Computes the next tick of a fixed grid and sleeps until it.
 */
#include "cli/ticker.h"

#include <thread>

namespace zv::cli {

Ticker::Clock::time_point Ticker::nextTick(Clock::time_point scheduled, Clock::time_point now,
                                           Clock::duration period) {
  if (now <= scheduled) return scheduled;
  // Division rounded up: scheduled 10, now 25, period 10 give 24 / 10 = 2, so tick 30.
  const auto missed = (now - scheduled + period - Clock::duration(1)) / period;
  return scheduled + missed * period;
}

void Ticker::wait() {
  const auto tick = nextTick(next_, Clock::now(), period_);
  std::this_thread::sleep_until(tick);
  next_ = tick + period_;
}

}  // namespace zv::cli
