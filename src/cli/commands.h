#pragma once
// Builders of the commands attached under the root, one source each.

#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"

namespace zv::cli {

std::unique_ptr<Command> loginCmd();
std::unique_ptr<Command> logoutCmd();
std::unique_ptr<Command> listenCmd();
std::unique_ptr<Command> statusCmd();
std::unique_ptr<Command> logsCmd();
std::unique_ptr<Command> endpointsCmd();
std::unique_ptr<Command> versionCmd();
std::unique_ptr<Command> installCmd();
std::unique_ptr<Command> uninstallCmd();
std::unique_ptr<Command> serviceCmd();

struct listenOptions;
Result<void> runListen(const listenOptions& opts);

}  // namespace zv::cli
