// `replay --edit` with an editor that really runs: the request goes out as
// the editor left it, and a failing editor sends nothing.
#include <nlohmann/json.hpp>

#include "support/history_seed.h"
#include "support/local_target.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

class ReplayEditTest : public ::testing::Test {
 protected:
  // Runs after home and local have been constructed, so the server's port is known when the record
  // that points at it is written.
  void SetUp() override {
    seedHistory(home, seedRecord("dlv_edit0001", "http://127.0.0.1:" + std::to_string(local.port()), "/orders",
                                 R"({"order":7})",
                                 {{"Content-Type", "application/json"},
                                  {"Stripe-Signature", "t=1,v1=deadbeef"},
                                  {"X-Remove-Me", "1"}}));
  }

  // Lays the editor variables over the home's environment. A nullopt value removes a variable,
  // which keeps an editor set on the machine running the tests out of the way.
  RunResult replayWith(std::map<std::string, std::optional<std::string>> editors) const {
    RunOptions o;
    o.args = {"replay", "dlv_edit0001", "--edit"};
    o.env = home.env();
    for (auto& [k, v] : editors) o.env[k] = v;
    return runProgram(o);
  }

  IsolatedHome home;
  LocalTarget local;
};

// EDITOR is set to false, a command that does nothing but fail, so choosing it over VISUAL would
// end the replay with an error.
TEST_F(ReplayEditTest, TheRequestGoesOutAsTheEditorLeftIt) {
  // VISUAL comes before EDITOR.
  auto r = replayWith({{"VISUAL", std::string("sh ") + ZV_EDITOR_STANDIN}, {"EDITOR", "false"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_EQ(local.requestCount(), 1u);
  const auto req = local.requests().front();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.path, "/edited");
  EXPECT_EQ(req.query, "by=editor");
  EXPECT_EQ(req.body, R"({"edited":true})");  // without the line break the editor added
  EXPECT_EQ(req.header("X-Edited"), "by-editor");
  // A header deleted in the editor must not come back from the stored record.
  EXPECT_FALSE(req.hasHeader("X-Remove-Me"));
  // The signature goes out as recorded although the body has changed: an edited request is not
  // signed anew.
  EXPECT_EQ(req.header("Stripe-Signature"), "t=1,v1=deadbeef");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(ReplayEditTest, AFailingEditorSendsNothing) {
  auto r = replayWith({{"VISUAL", std::nullopt}, {"EDITOR", "false"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the editor (false) failed; nothing was sent\n")) << r.err;
  // The command line was right, so no usage text is shown.
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_EQ(local.requestCount(), 0u);
}

TEST_F(ReplayEditTest, ABrokenFirstLineSendsAndRecordsNothing) {
  struct Case {
    std::string firstLine;
    std::string error;
  };
  // The first line has no path beginning with "/", the second has a blank inside the path, and the
  // third has the right shape but a "(", which HTTP does not allow in a method.
  const Case cases[] = {
      {"garbage line", "Error: edited request: the first line must be \"METHOD /PATH\", not \"garbage line\"\n"},
      {"POST /a b HTTP/1.1", "Error: edited request: the first line must be \"METHOD /PATH\", not \"POST /a b HTTP/1.1\"\n"},
      {"GE(T /x HTTP/1.1", "Error: edited request: \"GE(T\" on the first line is not an HTTP method\n"},
  };
  for (const auto& c : cases) {
    // Stands in for an editor: the file name that follows the script arrives as $0, and printf
    // overwrites that file with the first line, an empty line and the body. firstLine sits inside
    // two kinds of shell quotes, so it must not hold quotes, "$", a backquote or a backslash.
    auto r = replayWith({{"VISUAL", "sh -c 'printf \"%s\\n\\nbody\" \"" + c.firstLine + "\" > \"$0\"'"}});
    EXPECT_EQ(r.exitCode, 1) << c.firstLine;
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(local.requestCount(), 0u);
  auto rows = nlohmann::json::parse(home.run({"history", "list", "--json"}).out);
  // The one row is the record from SetUp.
  EXPECT_EQ(rows.size(), 1u) << "nothing was recorded";
}

}  // namespace
}  // namespace zv::test
