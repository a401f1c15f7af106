#pragma once
// How long something took, as our own views write it: "<1 ms", "3 ms",
// "1.2 s", "2m5s". One form everywhere a person compares durations (the
// history's list and detail, replay, the inspector page).

#include <chrono>
#include <string>

namespace zv {

// "<1 ms" below one millisecond, "N ms" below a second, "N.N s" below a
// minute (tenths rounded down, so 59.99 s never reads "60.0 s"), else
// "NmNs". A negative duration reads as zero.
std::string elapsedText(std::chrono::nanoseconds d);

}  // namespace zv
