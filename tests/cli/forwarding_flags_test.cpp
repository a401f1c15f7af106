// The forwarding flags as `install` stores them for the service: the stored
// file, files written before these settings existed, and the task's
// argument line.
#include <gtest/gtest.h>

#include "cmdline/command.h"
#include "cmdline/flag_parse.h"
#include "cli/background/task_scheduler.h"
#include "api/config.h"

namespace zv::cli {
namespace {

// The first comparison is exact and uses just the four basic settings, so a later setting that
// gets written while unset fails here.
TEST(ForwardingFlags, StoredOnlyWhenSetAndReadBack) {
  api::ServiceConfig cfg;
  cfg.Port = 8080;
  cfg.Host = "localhost";
  cfg.LogFile = "/l/zv.log";
  cfg.BinaryPath = "/b/zendrova.exe";
  const std::string old = api::encodeServiceConfig(cfg);
  EXPECT_EQ(old, "{\n  \"port\": 8080,\n  \"host\": \"localhost\",\n  \"log_file\": \"/l/zv.log\",\n"
                 "  \"binary_path\": \"/b/zendrova.exe\"\n}");
  auto read = api::decodeServiceConfig(old);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, cfg);

  // The searched text begins at binary_path and ends with the closing brace, which fixes the order
  // of the added keys and max_in_flight as the last of them.
  cfg.ForwardTo = "https://localhost:8443/in";
  cfg.Headers = {"X-A: 1", "Authorization: Bearer t"};
  cfg.RulesFile = "/r/rules.json";
  cfg.CAFile = "/r/ca.pem";
  cfg.Insecure = true;
  cfg.JSON = true;
  cfg.MaxInFlight = 50;
  const std::string text = api::encodeServiceConfig(cfg);
  EXPECT_NE(text.find("\"binary_path\": \"/b/zendrova.exe\",\n  \"forward_to\": \"https://localhost:8443/in\",\n"
                      "  \"headers\": [\n    \"X-A: 1\",\n    \"Authorization: Bearer t\"\n  ],\n"
                      "  \"rules_file\": \"/r/rules.json\",\n  \"ca_file\": \"/r/ca.pem\",\n"
                      "  \"insecure\": true,\n  \"json\": true,\n  \"max_in_flight\": 50\n}"),
            std::string::npos)
      << text;
  read = api::decodeServiceConfig(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, cfg);
  // Wrong types are refused, not converted: a single string is no header list, and "50" in quotes
  // is no number.
  EXPECT_FALSE(api::decodeServiceConfig(R"({"headers": "X-A: 1"})").has_value());
  EXPECT_FALSE(api::decodeServiceConfig(R"({"max_in_flight": "50"})").has_value());
}

TEST(ForwardingFlags, TaskArgumentsCarryThemButNeverTheHeaders) {
  taskXMLData data;
  data.Port = 8080;
  data.Host = "localhost";
  data.Name = "box";
  EXPECT_EQ(taskArguments(data), "listen --port 8080 --host localhost --name box");
  // Port and Host are still set, but a forward target takes the place of both flags.
  data.ForwardTo = "https://localhost:8443/in";
  // The space makes quotes necessary, or the path would split into two arguments; the CA path has
  // none and stays bare.
  data.RulesFile = "C:\\My Rules\\rules.json";
  data.CAFile = "/ca.pem";
  data.Insecure = true;
  data.JSON = true;
  data.MaxInFlight = 50;
  EXPECT_EQ(taskArguments(data),
            "listen --forward-to https://localhost:8443/in --name box --rules \"C:\\My Rules\\rules.json\" "
            "--ca-file /ca.pem --insecure --json --max-in-flight 50");
  // Clearing the target brings --port and --host back, and empty, false or 0 leaves the other
  // flags out.
  data.ForwardTo.clear();
  data.RulesFile.clear();
  data.CAFile.clear();
  data.Insecure = data.JSON = false;
  data.MaxInFlight = 0;
  data.InspectAddr = "127.0.0.1:4100";
  EXPECT_EQ(taskArguments(data), "listen --port 8080 --host localhost --name box --inspect-addr 127.0.0.1:4100");
  // InspectAddr keeps its value here, yet --no-inspect replaces it on the argument line.
  data.NoInspect = true;
  EXPECT_EQ(taskArguments(data), "listen --port 8080 --host localhost --name box --no-inspect");
}

// Sets both inspector fields at once: the stored file keeps the two as given, whereas
// taskArguments lets NoInspect win.
TEST(ForwardingFlags, TheInspectorSettingsAreStoredOnlyWhenGiven) {
  api::ServiceConfig cfg;
  cfg.InspectAddr = "127.0.0.1:4100";
  cfg.NoInspect = true;
  const std::string text = api::encodeServiceConfig(cfg);
  EXPECT_NE(text.find("\"inspect_addr\": \"127.0.0.1:4100\",\n  \"no_inspect\": true\n}"), std::string::npos) << text;
  auto read = api::decodeServiceConfig(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, cfg);
}

TEST(ForwardingFlags, RepeatedHeaderFlagKeepsEveryValue) {
  cmdline::Command cmd("listen", "Listen");
  cmd.addStringArrayFlag("header", 'H', "Header");
  // Covers three spellings: value as the next word, after an equals sign, and joined to the short
  // flag, where "-HC: 3" yields "C: 3". Values keep their order, and "rest" takes no part in the
  // last flag.
  auto parsed = cmdline::parseFlags(cmd, {"-H", "A: 1", "--header=B: 2", "-HC: 3", "rest"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(cmd.getStringArray("header"), (std::vector<std::string>{"A: 1", "B: 2", "C: 3"}));
  EXPECT_EQ(parsed->positional, std::vector<std::string>{"rest"});
  // Compares the exact spacing of the help line as well as the type name shown for a repeatable
  // flag.
  EXPECT_NE(cmdline::helpText(cmd).find("  -H, --header stringArray   Header\n"), std::string::npos) << cmdline::helpText(cmd);
}

}  // namespace
}  // namespace zv::cli

namespace zv::cli {
namespace {

TEST(ForwardingFlags, WaitingForTheServerIsStoredAndPassedToTheTask) {
  api::ServiceConfig cfg;
  cfg.Port = 8080;
  cfg.Host = "localhost";
  // Encoded before waiting is switched on, this text lacks the key and later serves as the older
  // file.
  const std::string plain = api::encodeServiceConfig(cfg);
  cfg.WaitForServer = true;
  cfg.HoldFor = "2h";
  cfg.HoldMax = 5000;
  const std::string text = api::encodeServiceConfig(cfg);
  // The closing brace in the searched text pins hold_max as the last key.
  EXPECT_NE(text.find("\"wait_for_server\": true,\n  \"hold_for\": \"2h\",\n  \"hold_max\": 5000\n}"), std::string::npos)
      << text;
  auto read = api::decodeServiceConfig(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, cfg);
  // Files from before the flag read as waiting off.
  read = api::decodeServiceConfig(plain);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->WaitForServer);

  taskXMLData data;
  data.Port = 3000;
  data.Host = "localhost";
  // HoldFor and HoldMax are left unset at first, so the switch must appear alone, without its two
  // limits.
  data.WaitForServer = true;
  EXPECT_EQ(taskArguments(data), "listen --port 3000 --host localhost --wait-for-server");
  data.HoldFor = "2h";
  data.HoldMax = 5000;
  EXPECT_EQ(taskArguments(data), "listen --port 3000 --host localhost --wait-for-server --hold-for 2h --hold-max 5000");
}

}  // namespace
}  // namespace zv::cli
