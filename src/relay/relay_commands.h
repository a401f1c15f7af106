#pragma once
// The command line of zendrova-relay, built on the same command framework
// as zendrova.

#include <memory>

#include "cli/command.h"

namespace zv::relay {

std::unique_ptr<cli::Command> relayRootCmd();
std::unique_ptr<cli::Command> serveCmd();
std::unique_ptr<cli::Command> userCmd();
std::unique_ptr<cli::Command> endpointCmd();
std::unique_ptr<cli::Command> sampleReceiverCmd();

// Adds --data with the per-user default.
void addDataFlag(cli::Command& cmd);
int runRelayMain(int argc, char** argv);

}  // namespace zv::relay
