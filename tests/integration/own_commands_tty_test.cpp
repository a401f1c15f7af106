// Our own commands at a terminal: colour there (unless NO_COLOR), and
// `history clear` asks before it deletes.
#include <nlohmann/json.hpp>

#include "support/history_seed.h"
#include "support/pty_session.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;

// Options for running the program on a terminal. NO_COLOR is taken out first and extra is applied
// afterwards, so a case can set it again; in the other order the removal would win.
PtyOptions at(const IsolatedHome& home, std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> extra = {}) {
  PtyOptions o;
  o.args = std::move(args);
  o.env = home.env();
  o.env["NO_COLOR"] = std::nullopt;
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

TEST(OwnCommandsTerminal, ColourOnATerminalUnlessNoColour) {
  IsolatedHome home;
  seedHistory(home, seedRecord("dlv_tty00001", "http://127.0.0.1:9", "/t", "1"));
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  };
  const Case cases[] = {{{}, true}, {{{"NO_COLOR", "1"}}, false}, {{{"NO_COLOR", "yes"}}, false}, {{{"NO_COLOR", ""}}, true}};
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "list"}, {"history", "show", "1"}}) {
      PtySession pty(at(home, args, c.env));
      auto end = pty.wait(20s);
      // The exit code and the output count only once the program has ended, so a time-out stops
      // the test here.
      ASSERT_TRUE(end.finished);
      EXPECT_EQ(end.exitCode, 0) << pty.output();
      // 32 is green and 0 resets. Comparing the search result with c.colour checks both
      // directions: the coloured 200 must be present in some cases and absent in the others.
      EXPECT_EQ(pty.output().find("\x1b[32m200\x1b[0m") != std::string::npos, c.colour)
          << args[1] << " NO_COLOR=" << c.env.size() << ": " << pty.output();
    }
  }
}

TEST(OwnCommandsTerminal, ClearAsksFirst) {
  IsolatedHome home;
  seedHistory(home, seedRecord("dlv_ask00001", "http://127.0.0.1:9", "/a", "1"));
  seedHistory(home, seedRecord("dlv_ask00002", "http://127.0.0.1:9", "/b", "1"));
  // Counts through a separate run over pipes, so it reports what is really left and not what the
  // terminal session said.
  auto rows = [&home] { return nlohmann::json::parse(home.run({"history", "list", "--json"}).out).size(); };
  {
    PtySession pty(at(home, {"history", "clear"}));
    ASSERT_TRUE(pty.waitFor("Delete every delivery from the history? [y/N] ")) << pty.output();
    // The question must be on the screen before this is typed. "\r" is what the Enter key sends at
    // a terminal.
    pty.write("n\r");
    auto end = pty.wait(20s);
    // Declining is a normal outcome, not a failure, so the exit code is 0.
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(pty.output().find("Nothing deleted."), std::string::npos) << pty.output();
  }
  EXPECT_EQ(rows(), 2u);
  {
    // The capitals must still match the endpoint of both seeded rows, and the question repeats the
    // name as it was typed.
    PtySession pty(at(home, {"history", "clear", "--endpoint", "STRIPE"}));
    ASSERT_TRUE(pty.waitFor("Delete the deliveries of endpoint STRIPE from the history? [y/N] ")) << pty.output();
    pty.write("y\r");
    auto end = pty.wait(20s);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(pty.output().find("Deleted 2 deliveries from the history."), std::string::npos) << pty.output();
  }
  EXPECT_EQ(rows(), 0u);
}

}  // namespace
}  // namespace zv::test
