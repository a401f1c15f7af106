#pragma once
// Daemon events as JSON lines for programs (`listen --json`): one compact
// object per event, with a time stamp and the fields the event carries.

#include <chrono>
#include <cstddef>
#include <string>

#include "tunnel/events.h"

namespace zv::cli {

// The event's line including its line feed. Keys: "time" (UTC with
// milliseconds), "kind", then each field that is set. The values of
// headers that carry credentials (Authorization, Cookie, ...) are replaced
// by "[redacted]".
std::string renderEventJSON(const tunnel::Event& e, std::chrono::system_clock::time_point at);

// The notice of lines dropped while the output was blocked, as a line of
// the same form: kind "console", "dropped" (the count) and "message".
std::string droppedLinesJSON(std::size_t count, std::chrono::system_clock::time_point at);

}  // namespace zv::cli
