// The manual page is written from the command tree, like help and completion.
#include "cmdline/man_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/root.h"

namespace zv::cli {
namespace {

using namespace zv::cmdline;

using ::testing::HasSubstr;
using ::testing::Not;

// The test walks the same command tree the page was made from, so a newly added command or visible
// flag is checked without editing this test.
TEST(ManPage, HasASectionForEveryAvailableCommandAndEachOfItsFlags) {
  SystemContext system;
  auto root = rootCmd(system.context());
  // The default commands must be in the tree before the page is rendered, or they would be missing
  // from it.
  addDefaultCommands(*root);
  const std::string page = manPage(*root, "9.8.7");
  EXPECT_THAT(page, HasSubstr(".TH \"ZENDROVA\" \"1\" \"\" \"zendrova 9.8.7\""));
  EXPECT_THAT(page, HasSubstr(".SH NAME\nzendrova \\- Zendrova CLI \\- route webhooks"));

  int sections = 0;
  // A std::function is used because the lambda calls itself for each subcommand.
  std::function<void(const Command&)> walk = [&](const Command& cmd) {
    for (const auto& child : cmd.commands()) {
      const std::string heading = ".SS \"" + roffEscape(child->commandPath()) + "\"\n";
      // An unavailable command must have no heading, and the continue skips its subcommands too.
      if (!isAvailableCommand(*child)) {
        EXPECT_THAT(page, Not(HasSubstr(heading))) << child->commandPath() << " is not listed by help";
        continue;
      }
      ++sections;
      EXPECT_THAT(page, HasSubstr(heading));
      for (const auto& f : child->flags()) {
        if (f.hidden) continue;
        EXPECT_THAT(page, HasSubstr("\\fB\\-\\-" + roffEscape(f.name) + "\\fR")) << f.name;
      }
      walk(*child);
    }
  };
  walk(*root);
  // The lower bound keeps the test from passing when the walk finds few or no commands, as the
  // checks inside it would then hardly run.
  EXPECT_GE(sections, 15) << "the ten commands, service's four and completion's";
  EXPECT_THAT(page, HasSubstr(".SS \"zendrova service restart\""));
  EXPECT_THAT(page, HasSubstr("\\fB\\-\\-port\\fR \\fIint\\fR\nLocal port to forward webhooks to (default 8080)\n"));
  EXPECT_THAT(page, HasSubstr("\\fB\\-H\\fR, \\fB\\-\\-header\\fR \\fIstring\\fR\n"));
}

// In roff a line that starts with a dot or a quote is a request, so a zero-width \& goes before
// it. That holds after each newline, not just at the start of the text; the same characters in
// mid-line stay as they are.
TEST(RoffEscape, KeepsTextFromReadingAsRequestsOrEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--port", "\\-\\-port"},
      {"C:\\Users", "C:\\eUsers"},
      {".hidden at the start", "\\&.hidden at the start"},
      {"first\n'quoted line", "first\n\\&'quoted line"},
      {"a.b and it's fine", "a.b and it's fine"},
  };
  for (const auto& c : cases) EXPECT_EQ(roffEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::cli
