/*
 * Assembles the command tree and runs it. The process entry passes the arguments to the tree, and
 * an error that comes back from a command is printed here and becomes exit code 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "relay/options.h"
#include "relay/relay_commands.h"

namespace zv::relay {

// Shared by the commands that open the store, so that they agree on the flag's name and default
// folder.
void addDataFlag(cmdline::Command& cmd) {
  cmd.addStringFlag("data", 0, defaultDataDir(), "Data folder holding the relay's store");
}

std::unique_ptr<cmdline::Command> relayRootCmd() {
  auto root = std::make_unique<cmdline::Command>(
      "zendrova-relay", "Zendrova development relay - webhooks through the tunnel without the hosted service",
      "zendrova-relay is a self-contained relay server for local development, demos, CI and tests: it serves the\n"
      "REST API and the tunnel that zendrova speaks, and a public webhook entrance at /hooks/{slug}.\n"
      "It keeps its users, endpoints and events in one SQLite file. It is not a production service.");
  root->addCommand(serveCmd());
  root->addCommand(userCmd());
  root->addCommand(endpointCmd());
  root->addCommand(sampleReceiverCmd());
  return root;
}

int runRelayMain(int argc, char** argv) {
  auto root = relayRootCmd();
  // Skips argv[0], the program's name.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto result = cmdline::execute(*root, args); !result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zv::relay
