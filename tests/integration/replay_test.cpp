// How `zendrova replay` reports its outcome: a replay that fails (an error
// answer, a server that cannot be reached, an unknown ID) says why and exits
// 1; only a mistake on the command line adds the command's usage.
#include <optional>

#include "support/history_seed.h"
#include "support/local_target.h"

namespace zv::test {
namespace {

std::string localURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(ReplayReportTest, OnlyCommandLineMistakesShowTheUsage) {
  IsolatedHome home;
  LocalTarget local([](const RecordedRequest& req) {
    LocalAnswer a;
    a.status = req.path == "/missing" ? 404 : 200;
    return a;
  });
  // A port that nothing listens on any more.
  std::optional<LocalTarget> gone(std::in_place);
  const std::string closed = localURL(gone->port());
  gone.reset();
  seedHistory(home, seedRecord("dlv_fine0001", localURL(local.port()), "/fine", "1"));
  seedHistory(home, seedRecord("dlv_miss0001", localURL(local.port()), "/missing", "2"));
  seedHistory(home, seedRecord("dlv_down0001", closed, "/down", "3"));

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // after "Error: "; empty for a success
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"replay", "dlv_fine0001"}, 0, "", false},
      {{"replay", "dlv_miss0001"}, 1, "replay answered with status 404", false},
      {{"replay", "dlv_down0001"}, 1, "replay failed: ", false},
      {{"replay", "dlv_nothere"}, 1, "no delivery dlv_nothere in the history", false},
      {{"replay"}, 1, "'zendrova replay' takes one ID", true},
      {{"replay", "dlv_fine0001", "-H", "no colon"}, 1, "invalid header \"no colon\"", true},
      {{"replay", "dlv_fine0001", "--bogus"}, 1, "unknown flag: --bogus", true},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") : "no ID";
    auto r = home.run(c.args);
    EXPECT_FALSE(r.timedOut) << name;
    EXPECT_EQ(r.exitCode, c.exitCode) << name << ": " << r.err;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message)) << name << ": " << r.err;
    }
    EXPECT_EQ(r.err.find("Usage:\n  zendrova replay") != std::string::npos, c.usage) << name << ": " << r.err;
  }
  // Only the replays that reached the server were sent.
  EXPECT_EQ(local.requestCount(), 2u);
}

}  // namespace
}  // namespace zv::test
