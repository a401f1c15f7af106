#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> listenCmd() {
  auto cmd = std::make_unique<Command>(
      "listen", "Start local tunnel daemon",
      "Connect to the Zendrova server via WebSocket and forward incoming webhooks to a local HTTP server.");
  cmd->addIntFlag("port", 0, 8080, "Local port to forward webhooks to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to forward webhooks to");
  cmd->addStringFlag("name", 0, "", "Daemon name (defaults to hostname)");
  cmd->addStringFlag("endpoints", 0, "", "Comma-separated endpoint slugs or IDs to listen on");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
