#pragma once
// RFC 3339 times as the relay writes them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// "2006-01-02T15:04:05Z", with optional fractional seconds and a "Z" or
// numeric "+hh:mm" zone. Nothing when the text is not such a time, or names
// one outside the range of the system clock.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// The wall-clock time of day in the machine's local time zone (TZ is
// honoured), as "15:04:05".
std::string localClockText(std::chrono::system_clock::time_point t);

// The time in UTC with whole seconds: "2006-01-02T15:04:05Z".
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

}  // namespace zv
