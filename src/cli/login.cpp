#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> loginCmd() {
  auto cmd = std::make_unique<Command>("login", "Authenticate with the Zendrova server",
                                       "Log in with your email and password. Credentials are stored locally.");
  cmd->addStringFlag("server", 0, "", "Server URL (default: saved or build default)");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
