#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<Command> logsCmd() {
  auto cmd = std::make_unique<Command>(
      "logs", "View recent webhook events",
      "Fetch and display recent webhook events from the server. Use --follow to tail events in real time.");
  cmd->addBoolFlag("follow", 'f', false, "Follow (live tail) mode");
  cmd->addStringFlag("endpoint", 'e', "", "Filter by endpoint slug or ID");
  cmd->addIntFlag("limit", 'n', 20, "Number of events to fetch");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace zv::cli
