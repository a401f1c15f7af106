#pragma once
// Text from outside (the server, a webhook's sender) as it may be shown on
// a terminal: no byte of it can move the cursor, clear the screen, retitle
// the window or break a line or a table cell.

#include <string>
#include <string_view>

namespace zv {

// `text` with every control character in a visible escaped form: tab, line
// feed and carriage return as \t, \n and \r, the other C0 controls and DEL
// as \xNN, C1 controls (U+0080 to U+009F) as \u00NN, the invisible and
// bidirectional formatting characters (U+200B to U+200F, U+202A to U+202E,
// U+2060 to U+2069, U+FEFF, U+061C) as \uNNNN, and each byte that is not
// part of valid UTF-8 as \xNN. Everything else, other non-ASCII text
// included, is left as it is. The caller writes its own line ends.
std::string terminalText(std::string_view text);

}  // namespace zv
