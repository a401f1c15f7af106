#include "base/text.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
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
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace zv
