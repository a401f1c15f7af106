#pragma once
// Windows command-line rules: how a program's argument line is split into
// arguments (the C runtime's rules), and how to quote one argument so that it
// comes back unchanged. The task scheduler passes a task's arguments as one
// line, so both sides of that hand-over use these.

#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The argument as it must appear in an argument line: unchanged when it holds
// no blank, tab, line break or double quote and is not empty; otherwise in
// double quotes, with quotes and the backslashes before them escaped.
std::string quoteWindowsArg(std::string_view arg);

// The arguments quoted and joined by single blanks: a whole command line.
std::string windowsCommandLine(const std::vector<std::string>& args);

// The arguments of an argument line (without a program name in front).
std::vector<std::string> splitWindowsArgs(std::string_view line);

}  // namespace zv
