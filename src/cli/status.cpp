#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> statusCmd() {
  auto cmd = std::make_unique<Command>(
      "status", "Show connection status",
      "Display the current authentication status, user information, and active endpoints.");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
