/*
 * Checks the text helpers for quoting, durations and counting characters, and the RFC 3339 parser,
 * mostly with tables of input and expected result. Quoting and counting cope with broken UTF-8
 * byte by byte, while the parser refuses text that strays from the format.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
    // Held as std::string with an explicit length where needed, because a row contains a NUL byte.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGoText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4005), "2h3m4.005s"},
      {-2s, "-2s"},
      {milliseconds(1234), "1.234s"},
  };
  // From one second up, smaller units are written even when zero, as in 1h0m0s. 2 h + 3 min + 4005
  // ms gives 2h3m4.005s.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace zv

#include "base/time.h"

namespace zv {
namespace {

TEST(ParseRFC3339, AcceptsZonesAndFractions) {
  using namespace std::chrono;
  auto base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(parseRFC3339("2026-01-02T03:04:05Z"), base);
  EXPECT_EQ(parseRFC3339("2026-01-02T03:04:05.5Z"), base + 500ms);
  // The offset is subtracted to reach UTC: 05:04:05 less 2 hours is 03:04:05.
  EXPECT_EQ(parseRFC3339("2026-01-02T05:04:05+02:00"), base);
  // A negative offset is added and may cross midnight: 23:04:05 on the 1st plus 4 hours is
  // 03:04:05 on the 2nd.
  EXPECT_EQ(parseRFC3339("2026-01-01T23:04:05.000000001-04:00"), base + 1ns);
  // A missing zone, missing seconds, lower-case letters, hour 24 and 30 February are all refused.
  // A 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, which leaves out the
  // last two dates.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04Z", "2026-01-02 03:04:05Z", "2026-02-30T03:04:05Z",
                          "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx",
                          "2026-01-02T24:00:00Z", "2026-01-02t03:04:05z",
                          // beyond the clock's range, which would overflow
                          "5006-01-02T15:04:05.999999999+07:00", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Caf\xC3\xA9", 4},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
      {"\xF0\x9F\x98\x80!", 2},
      {"\xFF\xFEx", 3},      // each stray byte is one
      {"\xE6\x97", 2},       // a cut-off sequence too
      {"\xED\xA0\x80", 3},  // an encoded surrogate is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(codePointCount(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv
