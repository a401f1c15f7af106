#pragma once
// The manual page (roff, section 1), written from the same command tree that
// help and completion use, so the three never disagree.

#include <string>
#include <string_view>

#include "cmdline/command.h"

namespace zv::cmdline {

// Every available command of the tree, depth first and sorted by name, with
// its description and flags. `root` should have its default commands added.
std::string manPage(const Command& root, std::string_view version);

// Text made safe for roff: backslashes doubled as \e, lines that would read
// as requests guarded, and minus signs kept as minus signs.
std::string roffEscape(std::string_view text);

}  // namespace zv::cmdline
