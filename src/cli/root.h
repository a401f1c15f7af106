#pragma once
// The entry: builds the command tree, runs it, and turns a failure into its
// message on standard error and exit status 1.

#include <memory>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cmdline/command.h"

namespace zv::cli {

// The tree keeps `ctx`, which must outlive it.
std::unique_ptr<cmdline::Command> rootCmd(Context& ctx);
int runMain(int argc, char** argv);

// Runs the words (without the program name) as the program would, with the
// given context; help and error reports go to its streams too. Returns the
// failed command's error.
Result<void> runCommand(Context& ctx, const std::vector<std::string>& args);

// The server URL for `login`: the flag, else the stored login's, else the default.
std::string resolveServerURL(StateStore& store, const std::string& flagValue);

}  // namespace zv::cli
