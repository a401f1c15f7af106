#pragma once
// One JSON string written straight into a buffer, with the escapes of the
// Go-compatible writer: <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, and each byte that is not valid UTF-8 replaced by U+FFFD.
// For messages built in one pass instead of through a JSON tree.

#include <string>
#include <string_view>

namespace zv {

// Appends `text` in double quotes.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace zv
