// Commands with plain errors: a failure of the work is one line, the usage
// follows only a mistake on the command line; the others keep the report
// their users know (error line, usage, and the entry's bare message).
#include <gtest/gtest.h>

#include "cmdline/command.h"

namespace zv::cmdline {
namespace {

struct Captured {
  std::string out, err;
  // Both callbacks hold this, so the Captured must stay in place for as long as its Console is
  // used.
  Console console() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

std::unique_ptr<Command> tree() {
  auto root = std::make_unique<Command>("zv", "root");
  auto own = std::make_unique<Command>("own", "Ours");
  // Set on the group alone, yet the cases expect it to hold for show beneath it. The command
  // theirs lies outside the group and keeps the longer report.
  own->setPlainErrors();
  auto show = std::make_unique<Command>("show", "Show one");
  show->setArgsUsage("ID");
  show->setExamples("  # Row 12\n  zv own show 12\n");
  // A shorthand of 0 means no short form; the help then indents --json to line up with the long
  // names.
  show->addBoolFlag("json", 0, false, "JSON");
  show->setAction([](Command&, const std::vector<std::string>& args) -> Result<void> {
    // The kind of error decides the report: usageError brings the usage text along, while fail
    // gives the error line alone under plain errors.
    if (args.size() != 1) return usageError("takes one ID");
    if (args[0] == "bad") return fail("no delivery bad");
    return {};
  });
  // Ownership moves to the parent, so show must be fully set up before this call.
  own->addCommand(std::move(show));
  root->addCommand(std::move(own));
  auto theirs = std::make_unique<Command>("theirs", "Spec'd");
  theirs->setAction([](Command&, const std::vector<std::string>&) -> Result<void> { return fail("server down"); });
  root->addCommand(std::move(theirs));
  return root;
}

TEST(PlainErrors, UsageOnlyForUsageMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exactly
    bool reported;    // the entry adds nothing
  };
  // Ends with one line break. The error reports add another after it, leaving a blank line,
  // whereas the help output does not.
  const std::string usage =
      "Usage:\n  zv own show ID [flags]\n\nExamples:\n  # Row 12\n  zv own show 12\n\nFlags:\n"
      "  -h, --help   help for show\n      --json   JSON\n";
  // The unknown flag is a mistake found by the parser and the lacking ID one found by the action;
  // both give the same report. For theirs the usage follows even a failure of the work, and
  // reported is false.
  const std::vector<Case> cases = {
      {{"own", "show", "bad"}, "Error: no delivery bad\n", true},
      {{"own", "show"}, "Error: takes one ID\n" + usage + "\n", true},
      {{"own", "show", "1", "--bogus"}, "Error: unknown flag: --bogus\n" + usage + "\n", true},
      {{"own", "show", "1"}, "", false},
      {{"theirs"}, "Error: server down\nUsage:\n  zv theirs [flags]\n\nFlags:\n  -h, --help   help for theirs\n\n", false},
  };
  for (const auto& c : cases) {
    auto root = tree();
    Captured cap;
    auto r = execute(*root, c.args, cap.console());
    EXPECT_EQ(cap.err, c.err) << c.args[0] << " " << (c.args.size() > 2 ? c.args[2] : "");
    // A successful run has no error to look at, so the false in its case goes unread.
    if (!r) {
      EXPECT_EQ(r.error().is(Error::Kind::Reported), c.reported) << r.error().message();
    }
  }
}

TEST(PlainErrors, HelpShowsArgumentsAndExamples) {
  auto root = tree();
  Captured cap;
  // No ID is given, which the action would refuse; success shows that --help is answered without
  // running it.
  ASSERT_TRUE(execute(*root, {"own", "show", "--help"}, cap.console()));
  // Help goes to out, while the usage after a mistake goes to err.
  EXPECT_EQ(cap.out,
            "Show one\n\nUsage:\n  zv own show ID [flags]\n\nExamples:\n  # Row 12\n  zv own show 12\n\nFlags:\n"
            "  -h, --help   help for show\n      --json   JSON\n");
}

}  // namespace
}  // namespace zv::cmdline
