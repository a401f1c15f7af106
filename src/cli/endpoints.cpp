#include "cli/commands.h"

namespace zv::cli {

namespace {

std::unique_ptr<Command> endpointsListCmd() {
  auto cmd = std::make_unique<Command>("list", "List webhook endpoints",
                                       "Fetch and display all webhook endpoints for the current tenant.");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction(notImplemented());
  return cmd;
}

}  // namespace

std::unique_ptr<Command> endpointsCmd() {
  auto cmd = std::make_unique<Command>("endpoints", "Manage webhook endpoints",
                                       "View and manage webhook endpoints configured for your account.");
  cmd->addCommand(endpointsListCmd());
  cmd->setAction([](Command&, const std::vector<std::string>& args) { return endpointsListCmd()->run(args); });
  return cmd;
}

}  // namespace zv::cli
