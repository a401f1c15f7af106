#pragma once
// The relay's log: one line per happening on standard error, with the time.
// Callers never pass passwords or tokens.

#include <string_view>

namespace zv::relay {

void logLine(std::string_view text);

}  // namespace zv::relay
