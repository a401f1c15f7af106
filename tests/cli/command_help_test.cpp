// The help of the program's own commands, as the framework lays it out.
#include <gtest/gtest.h>

#include "cli/root.h"
#include "cmdline/command.h"

namespace zv::cli {
namespace {

using cmdline::helpText;
using cmdline::usageText;

// Pins the whole help text, so a new flag or a reworded description has to be changed here as
// well. Rows are sorted by long name, whatever the short one is. Flags that take a value show its
// type and switches show none; defaults of strings are quoted, those of numbers are not.
TEST(Help, ListsFlagsSortedWithAlignedDescriptionsAndDefaults) {
  // Declared before root and so destroyed after it, as the commands are built on its context.
  SystemContext system;
  auto root = rootCmd(system.context());
  // The widest name with its type sets the column of the descriptions: --inspect-addr string has
  // 21 characters and three spaces follow, so --ca-file string with 16 gets eight. A longer flag
  // would shift every row. Adjacent literals are joined, so a row ends only at \n and not where
  // the source wraps.
  EXPECT_EQ(helpText(*root->findChild("listen")),
            "Connect to the Zendrova server via WebSocket and forward incoming webhooks to a local HTTP server.\n"
            "\n"
            "Usage:\n"
            "  zendrova listen [flags]\n"
            "\n"
            "Flags:\n"
            "      --ca-file string        PEM file of a CA to trust for HTTPS local targets\n"
            "      --endpoints string      Comma-separated endpoint slugs or IDs to listen on\n"
            "      --forward-to string     Local URL to forward webhooks to, path prefix allowed (replaces --host and "
            "--port)\n"
            "  -H, --header stringArray    Header to add to every forwarded request, \"Name: value\" (repeatable)\n"
            "  -h, --help                  help for listen\n"
            "      --history-max-mb int    Megabytes the local history may take, the oldest going first (default 50)\n"
            "      --history-size int      Deliveries kept in the local history, the oldest going first (default "
            "1000)\n"
            "      --hold-for string       With --wait-for-server, give up deliveries kept longer than this (90s, "
            "10m, 2h) (default \"15m\")\n"
            "      --hold-max int          With --wait-for-server, keep at most this many deliveries (the oldest "
            "are given up) (default 1000)\n"
            "      --host string           Local host to forward webhooks to (default \"localhost\")\n"
            "      --insecure              Do not verify TLS certificates of HTTPS local targets\n"
            "      --inspect-addr string   Address of the inspector page (the next free port when the default is "
            "taken) (default \"127.0.0.1:4040\")\n"
            "      --json                  Print every event as one JSON object per line on standard output\n"
            "      --max-in-flight int     At most this many local requests at once, the rest waiting in arrival "
            "order (0: as many as descriptors allow)\n"
            "      --name string           Daemon name (defaults to hostname)\n"
            "      --no-history            Keep no local history of deliveries (for sensitive traffic)\n"
            "      --no-inspect            Do not serve the inspector page\n"
            "      --port int              Local port to forward webhooks to (default 8080)\n"
            "      --rules string          JSON file of local forwarding rules, reloaded when it changes\n"
            "      --wait-for-server       Retry deliveries while the local server is down; keep those it misses "
            "and deliver them when it is back\n");
}

// A group that only holds subcommands gets a usage line with [command] and none with [flags], and
// a closing hint on how to ask for a subcommand's help.
TEST(Help, GroupWithoutActionShowsSubcommandsOnly) {
  SystemContext system;
  auto root = rootCmd(system.context());
  // usageText begins at the Usage heading, without the description that helpText puts above it.
  // Command names fill a column of 12 characters, so restart is followed by five spaces, while the
  // flags below keep a gap of three.
  EXPECT_EQ(usageText(*root->findChild("service")),
            "Usage:\n"
            "  zendrova service [command]\n"
            "\n"
            "Available Commands:\n"
            "  restart     Restart the background service\n"
            "  start       Start the background service\n"
            "  status      Show the service status\n"
            "  stop        Stop the background service\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for service\n"
            "\n"
            "Use \"zendrova service [command] --help\" for more information about a command.\n");
}

}  // namespace
}  // namespace zv::cli
