#pragma once
// The entry: builds the command tree, runs it, and turns a failure into its
// message on standard error and exit status 1.

#include <memory>
#include <string>

#include "cmdline/command.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> rootCmd();
int runMain(int argc, char** argv);

// The server URL for `login`: the flag, else the stored login's, else the default.
std::string resolveServerURL(const std::string& flagValue);

}  // namespace zv::cli
