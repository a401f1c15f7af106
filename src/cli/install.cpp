#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> installCmd() {
  auto cmd = std::make_unique<Command>("install", "Install zendrova as a background service",
                                       "Copy the binary to a system-accessible location, save the service "
                                       "configuration, and register a background service that starts "
                                       "automatically on login.");
  cmd->addIntFlag("port", 0, 8080, "Local port to forward webhooks to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to forward webhooks to");
  cmd->addStringFlag("name", 0, "", "Daemon name (defaults to hostname)");
  cmd->addStringFlag("endpoints", 0, "", "Comma-separated endpoint slugs or IDs");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
