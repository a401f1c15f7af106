/*
 * Passes the process arguments to runRelayMain and returns its exit code.
 */
#include "relay/relay_commands.h"

int main(int argc, char** argv) { return zv::relay::runRelayMain(argc, argv); }
