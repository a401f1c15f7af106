#pragma once
// Builders of the commands attached under the root, one source each.

#include <cstdint>
#include <memory>
#include <string>

#include "cmdline/command.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> loginCmd();
std::unique_ptr<cmdline::Command> logoutCmd();
std::unique_ptr<cmdline::Command> listenCmd();
std::unique_ptr<cmdline::Command> statusCmd();
std::unique_ptr<cmdline::Command> logsCmd();
std::unique_ptr<cmdline::Command> endpointsCmd();
std::unique_ptr<cmdline::Command> versionCmd();
std::unique_ptr<cmdline::Command> installCmd();
std::unique_ptr<cmdline::Command> uninstallCmd();
std::unique_ptr<cmdline::Command> serviceCmd();
std::unique_ptr<cmdline::Command> historyCmd();
std::unique_ptr<cmdline::Command> replayCmd();

struct listenOptions;
Result<void> runListen(const listenOptions& opts);

}  // namespace zv::cli
