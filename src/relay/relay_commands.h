#pragma once
// The command line of zendrova-relay, built on the same command framework
// as zendrova.

#include <memory>

#include "cmdline/command.h"

namespace zv::relay {

std::unique_ptr<cmdline::Command> relayRootCmd();
std::unique_ptr<cmdline::Command> serveCmd();
std::unique_ptr<cmdline::Command> userCmd();
std::unique_ptr<cmdline::Command> endpointCmd();
std::unique_ptr<cmdline::Command> sampleReceiverCmd();

// Adds --data with the per-user default.
void addDataFlag(cmdline::Command& cmd);
int runRelayMain(int argc, char** argv);

}  // namespace zv::relay
