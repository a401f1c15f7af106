#pragma once
// Shell completion: the `completion` command that prints scripts for bash,
// zsh, fish and PowerShell, and the hidden `__complete` command the scripts
// call to ask for candidates.

#include <memory>
#include <string>
#include <vector>

#include "cmdline/command.h"

namespace zv::cmdline {

std::unique_ptr<Command> completionCmd(Command& root);
std::unique_ptr<Command> completeRequestCmd(Command& root);

// Candidates ("name\tdescription") for the last word of `words`, and the
// directive line the scripts read (":4" = no file completion).
std::string completionAnswer(Command& root, const std::vector<std::string>& words);

}  // namespace zv::cmdline
