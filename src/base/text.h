#pragma once
// Go-style text forms that users and peers see: %q quoting and the text
// form of a duration ("1m30s", "1.5s", "500ms").

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Double-quoted with Go's escapes; invalid UTF-8 bytes become \xNN.
std::string goQuote(std::string_view text);

// Go's time.Duration text form.
std::string formatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration for the units a person types: "30s", "1m30s",
// "500ms", "1.5s", "2h"; nullopt for anything else (a bare number included).
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// ASCII-only lower-casing, for protocol tokens.
std::string asciiLower(std::string_view text);

// How many characters (Unicode code points) the UTF-8 text holds, for
// aligning columns; each byte that is not part of a valid sequence counts
// as one.
std::size_t codePointCount(std::string_view text);

}  // namespace zv
