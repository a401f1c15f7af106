#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> uninstallCmd() {
  auto cmd = std::make_unique<Command>("uninstall", "Remove the background service",
                                       "Stop the background service and remove its registration. Use --purge to "
                                       "also remove the binary, config, and logs.");
  cmd->addBoolFlag("purge", 0, false, "Also remove binary, config, and logs");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
