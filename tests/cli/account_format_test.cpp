// The formatting routines of the account commands and the poll timer.
#include <gtest/gtest.h>

#include "cli/console/account.h"
#include "cli/ticker.h"
#include "support/test_relay.h"

namespace zv::cli {
namespace {

TEST(TruncateID, CutsAfterEightBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"evt_1234", "evt_1234"},
      {"evt_12345", "evt_1234"},
      {"a1b2c3d4-e5f6-7890-abcd-ef0123456789", "a1b2c3d4"},
      {"caf\xC3\xA9\xC3\xA9\xC3\xA9", "caf\xC3\xA9\xC3\xA9\xC3"},  // bytes, as the IDs are ASCII anyway
  };
  for (const auto& c : cases) EXPECT_EQ(truncateID(c.in), c.want) << c.in;
}

TEST(FormatTimestamp, LocalClockTimeOfRFC3339Texts) {
  struct Case {
    const char* tz;
    std::string in, want;
  } cases[] = {
      {"UTC0", "2024-05-01T12:00:00.123456Z", "12:00:00"},
      {"UTC0", "2024-05-01T12:00:00Z", "12:00:00"},
      {"UTC0", "2024-05-01T14:03:07+02:00", "12:03:07"},
      {"JST-9", "2024-05-01T12:00:00Z", "21:00:00"},
      {"JST-9", "2024-05-01T23:59:59.999Z", "08:59:59"},  // fractions are dropped, not rounded
      {"EST5", "2024-05-01T02:30:00Z", "21:30:00"},
      {"UTC0", "yesterday", "yesterday"},
      {"UTC0", "2024-05-01 12:00:00", "2024-05-01 12:00:00"},
      {"UTC0", "2024-05-01T12:00:00", "2024-05-01T12:00:00"},
      {"UTC0", "", ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv tz("TZ", std::string(c.tz));
    EXPECT_EQ(formatTimestamp(c.in), c.want) << c.tz << " " << c.in;
  }
}

TEST(StatusColorCode, ExactStatusesOnly) {
  struct Case {
    std::string status, want;
  } cases[] = {
      {"delivered", "\x1b[32m"}, {"failed", "\x1b[31m"},       {"received", "\x1b[36m"},
      {"processing", "\x1b[36m"}, {"duplicate", "\x1b[33m"},   {"rate_limited", "\x1b[33m"},
      {"pending", ""},           {"Delivered", ""},            {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusColorCode(c.status), c.want) << c.status;
}

TEST(Ticker, MissedTicksAreDroppedNotQueued) {
  using namespace std::chrono_literals;
  const Ticker::Clock::time_point t0{};
  struct Case {
    Ticker::Clock::duration now;
    Ticker::Clock::duration want;
  } cases[] = {
      {-1500ms, 0s},  // early: wait for the scheduled tick
      {0s, 0s},
      {1ms, 2s},  // busy past a tick: the next one on the grid
      {2s, 2s},
      {4500ms, 6s},  // two ticks passed during a slow poll: one poll, at 6 s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ticker::nextTick(t0, t0 + c.now, 2s), t0 + c.want) << c.now.count();
  }
}

}  // namespace
}  // namespace zv::cli
