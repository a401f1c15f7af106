#include "cli/commands.h"

namespace zv::cli {

namespace {

std::unique_ptr<Command> serviceSubCmd(const char* name, const char* shortDesc) {
  auto cmd = std::make_unique<Command>(name, shortDesc);
  cmd->setAction(notImplemented());
  return cmd;
}

std::unique_ptr<Command> serviceStartCmd() { return serviceSubCmd("start", "Start the background service"); }
std::unique_ptr<Command> serviceStopCmd() { return serviceSubCmd("stop", "Stop the background service"); }
std::unique_ptr<Command> serviceRestartCmd() { return serviceSubCmd("restart", "Restart the background service"); }
std::unique_ptr<Command> serviceStatusCmd() { return serviceSubCmd("status", "Show the service status"); }

}  // namespace

std::unique_ptr<Command> serviceCmd() {
  auto cmd = std::make_unique<Command>(
      "service", "Manage the background tunnel service",
      "Start, stop, restart, or check the status of the zendrova background service.");
  cmd->addCommand(serviceStartCmd());
  cmd->addCommand(serviceStopCmd());
  cmd->addCommand(serviceRestartCmd());
  cmd->addCommand(serviceStatusCmd());
  return cmd;
}

}  // namespace zv::cli
