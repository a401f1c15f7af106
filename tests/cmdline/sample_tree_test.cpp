// The framework on a small tree of its own: the help layout, suggestions for
// a mistyped command, and the answers of shell completion.
#include <gtest/gtest.h>

#include "cmdline/command.h"
#include "cmdline/completion.h"

namespace zv::cmdline {
namespace {

// app: a group `remote` (add, remove) and a command `run` with flags.
std::unique_ptr<Command> sampleTree() {
  // The third argument is the long description. Where there is one, the help opens with it, as the
  // expected text for run shows.
  auto root = std::make_unique<Command>("app", "A sample program", "A sample program for the framework's tests.");
  auto run = std::make_unique<Command>("run", "Run something", "Run something, with flags.");
  run->addIntFlag("count", 'n', 3, "How many times");
  run->addStringFlag("name", 0, "", "Who runs");
  run->addBoolFlag("verbose", 'v', false, "Say more");
  // Succeeds without doing anything, since these tests look only at the framework around the
  // commands.
  run->setAction([](Command&, const std::vector<std::string>&) -> Result<void> { return {}; });
  // The group has no action of its own, just its two children.
  auto remote = std::make_unique<Command>("remote", "Manage remotes");
  for (const char* name : {"add", "remove"}) {
    auto c = std::make_unique<Command>(name, std::string(name) + " a remote");
    c->setAction([](Command&, const std::vector<std::string>&) -> Result<void> { return {}; });
    remote->addCommand(std::move(c));
  }
  // The root takes ownership and run is null from here on, so flags and action have to be set
  // before.
  root->addCommand(std::move(run));
  root->addCommand(std::move(remote));
  return root;
}

struct Captured {
  std::string out, err;
  // The callbacks write into this object through this, so it has to outlive the Console.
  Console console() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

TEST(SampleTree, HelpListsFlagsSortedAndAligned) {
  auto root = sampleTree();
  // The flags are sorted by long name, with the built-in help among them, not in the order they
  // were added. A default is shown for count, but not for the empty name or the false verbose.
  EXPECT_EQ(helpText(*root->findChild("run")),
            "Run something, with flags.\n"
            "\n"
            "Usage:\n"
            "  app run [flags]\n"
            "\n"
            "Flags:\n"
            "  -n, --count int     How many times (default 3)\n"
            "  -h, --help          help for run\n"
            "      --name string   Who runs\n"
            "  -v, --verbose       Say more\n");
}

TEST(SampleTree, AMistypedCommandGetsASuggestion) {
  auto root = sampleTree();
  Captured c;
  // "rnu" is "run" with two letters swapped, close enough for a suggestion but no prefix of it.
  auto r = execute(*root, {"rnu"}, c.console());
  ASSERT_FALSE(r);
  EXPECT_NE(c.err.find("unknown command \"rnu\" for \"app\""), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Did you mean this?\n\trun\n"), std::string::npos) << c.err;
}

TEST(SampleTree, CompletionOffersCommandsAndFlags) {
  auto root = sampleTree();
  addDefaultCommands(*root);
  // The last word is the one being completed and the words before it select the command. Each
  // candidate is a name, a tab and its description, and a line with a colon and a number closes
  // the answer.
  EXPECT_EQ(completionAnswer(*root, {"re"}), "remote\tManage remotes\n:4\n");
  // An empty last word matches every child of remote. Without it, "remote" itself would be the
  // word to complete.
  EXPECT_EQ(completionAnswer(*root, {"remote", ""}), "add\tadd a remote\nremove\tremove a remote\n:4\n");
  const std::string flags = completionAnswer(*root, {"run", "--"});
  EXPECT_NE(flags.find("--count"), std::string::npos) << flags;
  EXPECT_NE(flags.find("--verbose"), std::string::npos) << flags;
  // --name is waiting for a free value, so there are no candidates, and the closing number is 0
  // instead of 4.
  EXPECT_EQ(completionAnswer(*root, {"run", "--name", ""}), ":0\n");
}

}  // namespace
}  // namespace zv::cmdline
