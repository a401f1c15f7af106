/*
 * Converts between RFC 3339 text and system clock times, and gives the local time of day. Parsing
 * checks the fixed-width date and time first, then moves a position over the optional fraction and
 * the required zone, and accepts the text only if that position ends exactly at its end. Both
 * formatting functions round down to whole seconds, which keeps times before 1970 in the right
 * second.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zv {

namespace {

// Reads exactly n ASCII digits at pos, and fails when the text is too short for them. After a
// failure `out` may hold a partial value, so it counts only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test has to stand before the first s[...] in this chain. The shortest accepted text
  // has 20 characters: 19 for date and time, and a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // date.ok() refuses days such as 30 February. A leap second written as 60 is refused too.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t value = 0, scale = 1000000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, which is 250000000 ns. Digits after the ninth
      // are read over but add nothing.
      if (scale > 1) {
        scale /= 10;
        value += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    frac = nanoseconds{value};
  }
  minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The two hour digits may be the last characters of the text, so the bound is checked before
    // the colon is read.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted from the written time below: 12:00:00+02:00 is 10:00:00 in UTC.
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds first: they cannot overflow. The clock's own ticks cover
  // far fewer years (with nanoseconds, 1677 to 2262); a time beyond them is
  // not one this program can hold.
  auto whole = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} - offset;
  // Rounding towards the inside gives limits in whole seconds. The spare second at the upper end
  // leaves room for the fraction, which is added only after the check.
  constexpr auto earliest = ceil<seconds>(system_clock::time_point::min()) + seconds{1};
  constexpr auto latest = floor<seconds>(system_clock::time_point::max()) - seconds{1};
  if (whole < earliest || whole > latest) return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(frac);
}

std::string localClockText(std::chrono::system_clock::time_point t) {
  // Rounded down first, so that the result does not depend on how to_time_t treats fractions.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
#ifdef _WIN32
  _tzset();
  localtime_s(&local, &secs);
#else
  tzset();  // localtime_r need not read TZ itself
  localtime_r(&secs, &local);
#endif
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace zv

namespace zv {

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Rounding down keeps secs - days between 0 and 86399, before 1970 as well.
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date{days};
  const hh_mm_ss clock{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

}  // namespace zv
