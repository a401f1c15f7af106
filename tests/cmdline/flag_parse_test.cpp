#include "cmdline/flag_parse.h"

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/root.h"

namespace zv::cmdline {
namespace {

std::unique_ptr<Command> sample() {
  auto cmd = std::make_unique<Command>("logs", "View");
  cmd->addBoolFlag("follow", 'f', false, "Follow");
  cmd->addStringFlag("endpoint", 'e', "", "Filter");
  cmd->addIntFlag("limit", 'n', 20, "Count");
  return cmd;
}

TEST(ParseFlags, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    bool follow;
    std::string endpoint;
    std::int64_t limit;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, false, "", 20, {}},
      {{"--limit", "5", "x"}, false, "", 5, {"x"}},
      {{"--limit=0x10", "--follow"}, true, "", 16, {}},
      {{"-fn3", "-e", "ep"}, true, "ep", 3, {}},
      {{"-n=7", "-e=a=b"}, false, "a=b", 7, {}},
      {{"--follow=false", "--", "--limit", "9"}, false, "", 20, {"--limit", "9"}},
      {{"-n", "-4", "-"}, false, "", -4, {"-"}},
  };
  for (const auto& c : cases) {
    auto cmd = sample();
    auto parsed = parseFlags(*cmd, c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(cmd->getBool("follow"), c.follow);
    EXPECT_EQ(cmd->getString("endpoint"), c.endpoint);
    EXPECT_EQ(cmd->getInt("limit"), c.limit);
    EXPECT_EQ(parsed->positional, c.positional);
  }
}

TEST(ParseFlags, ReportsErrorsInTheFamiliarWords) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-fx"}, "unknown shorthand flag: 'x' in -fx"},
      {{"--limit"}, "flag needs an argument: --limit"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--limit", "abc"},
       R"(invalid argument "abc" for "-n, --limit" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--limit=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-n, --limit" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"--follow=maybe"},
       R"(invalid argument "maybe" for "-f, --follow" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto cmd = sample();
    auto parsed = parseFlags(*cmd, c.args);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ParseGoInt, HandlesBoundsAndPrefixes) {
  EXPECT_EQ(parseGoInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(parseGoInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(parseGoInt("9223372036854775808"));
  EXPECT_EQ(parseGoInt("0o17").value(), 15);
  EXPECT_EQ(parseGoInt("017").value(), 15);
  EXPECT_EQ(parseGoInt("0b1_01").value(), 5);
  EXPECT_FALSE(parseGoInt("1_0"));
  EXPECT_FALSE(parseGoInt("08"));
  EXPECT_FALSE(parseGoInt(""));
  EXPECT_FALSE(parseGoInt("+"));
}

TEST(Help, ListsFlagsSortedWithAlignedDescriptionsAndDefaults) {
  cli::SystemContext system;
  auto root = cli::rootCmd(system.context());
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

TEST(Help, GroupWithoutActionShowsSubcommandsOnly) {
  cli::SystemContext system;
  auto root = cli::rootCmd(system.context());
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
}  // namespace zv::cmdline
