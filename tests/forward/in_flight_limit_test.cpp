/*
 * Checks the limit on requests in flight both as a number and as the text naming what a waiting
 * request waits for. The table reads a new limit for each case, while the second test drives one
 * limit through refusals and ends, so there each expected count follows from the calls before it.
 */
#include "forward/in_flight_limit.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::forward {
namespace {

TEST(InFlightLimitTest, TheLowerOfTheFlagAndWhatDescriptorsLeave) {
  struct Case {
    std::string name;
    std::size_t maxInFlight;
    std::optional<platform::OpenFiles> files;
    std::size_t want;
    std::string waitingFor;
  };
  // A flag value of 0 sets no limit of its own. With 64 files the reserve is 16, so 20 open leave
  // 28; with 60 open nothing is left, and the floor of 1 still lets requests through one at a
  // time.
  const std::vector<Case> cases = {
      // 1,024 less 20 open less a reserve of 64.
      {"descriptors", 0, platform::OpenFiles{1024, 20}, 940, "a free descriptor (open-file limit 1024)"},
      {"flag below", 50, platform::OpenFiles{1024, 20}, 50, "a free slot (--max-in-flight 50)"},
      {"flag above", 5000, platform::OpenFiles{1024, 20}, 940, "a free descriptor (open-file limit 1024)"},
      // A small limit keeps a quarter in reserve.
      {"small limit", 0, platform::OpenFiles{64, 20}, 28, "a free descriptor (open-file limit 64)"},
      {"nothing left", 0, platform::OpenFiles{64, 60}, 1, "a free descriptor (open-file limit 64)"},
      {"no limit", 0, std::nullopt, static_cast<std::size_t>(-1), "a free descriptor"},
      {"no limit, flag", 7, std::nullopt, 7, "a free slot (--max-in-flight 7)"},
  };
  for (const auto& c : cases) {
    InFlightLimit limit(c.maxInFlight, c.files);
    EXPECT_EQ(limit.current(), c.want) << c.name;
    // The argument is the number already in flight: at a limit of 940, 939 leaves room for one
    // more and 940 does not.
    EXPECT_TRUE(limit.allows(c.want - 1)) << c.name;
    EXPECT_FALSE(limit.allows(c.want)) << c.name;
    EXPECT_EQ(limit.waitingFor(), c.waitingFor) << c.name;
  }
}

TEST(InFlightLimitTest, ARefusalHoldsTheCountUntilRequestsEnd) {
  InFlightLimit limit(0, platform::OpenFiles{1024, 20});
  limit.refused(300);
  EXPECT_EQ(limit.current(), 300u);
  EXPECT_EQ(limit.waitingFor(), "a free descriptor (open-file limit 1024)");
  limit.ended();
  EXPECT_EQ(limit.current(), 301u);
  // Refused with nothing else in flight: still one at a time.
  limit.refused(0);
  EXPECT_EQ(limit.current(), 1u);
  // Each end adds one, so 2,000 of them would pass 940 if the descriptor ceiling did not stop the
  // climb.
  for (int i = 0; i < 2000; ++i) limit.ended();
  EXPECT_EQ(limit.current(), 940u);

  // Below the flag, the refusal is what is waited for.
  InFlightLimit flagged(50, platform::OpenFiles{1024, 20});
  flagged.refused(10);
  EXPECT_EQ(flagged.current(), 10u);
  EXPECT_EQ(flagged.waitingFor(), "a free descriptor (open-file limit 1024)");
}

}  // namespace
}  // namespace zv::forward
