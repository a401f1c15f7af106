#pragma once
// Windows command lines: a program receives one text and splits it into
// arguments by the rules of CommandLineToArgvW and the C runtime. Building
// the text by the reverse rules passes every argument through unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace zv {

// One argument, quoted only when it needs it (empty, blanks, tabs, line
// breaks or double quotes); backslashes are doubled only before a quote.
std::string quoteWindowsArgument(std::string_view arg);
// The arguments quoted and joined by single blanks.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace zv
