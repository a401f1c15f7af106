#pragma once
// Parsing of a command's flags from the words of a command line, with the
// error texts users know from pflag-based CLIs.

#include <string>
#include <vector>

#include "cmdline/command.h"

namespace zv::cmdline {

struct ParsedFlags {
  std::vector<std::string> positional;
  bool helpRequested = false;
};

// Sets the command's flags from `args`; the help flag (-h/--help) is
// recognised on every command. Words that are not flags are returned.
Result<ParsedFlags> parseFlags(Command& cmd, const std::vector<std::string>& args);

// Go's strconv.ParseInt(s, 0, 64), with its error texts.
Result<std::int64_t> parseGoInt(const std::string& text);
// Go's strconv.ParseBool, with its error text.
Result<bool> parseGoBool(const std::string& text);

// Whether the word is a flag of `cmd` that consumes the following word as
// its value ("--port" but not "--port=1" or "--json").
bool flagTakesNextWord(Command& cmd, const std::string& word);

}  // namespace zv::cmdline
