// The command-line behaviour a user sees, driving the real program.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/program_paths.h"
#include "support/run_binary.h"

namespace zv::test {
namespace {

// Runs the built program in a home of its own and compares exit code, standard output and standard
// error with the exact text a user would get. Most checks go through run, which starts a new
// process each time; state passes between two runs only through files in the home. The bash
// completion test starts a shell instead, which calls the program by name. Long help texts are
// compared at their beginning and end or by excerpts, short messages in full.
class Cli : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return home.run(std::move(args)); }
  IsolatedHome home;
};

TEST_F(Cli, NoArgumentsPrintsRootHelp) {
  // The first element spells out its type because the bare braced lists after it give the compiler
  // nothing to deduce one from.
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("The Zendrova CLI connects your local machine to receive webhooks from any "
                                  "provider through a tunnel that never expires.\n\nUsage:\n  zendrova [command]\n"));
    // The list of commands is checked at both ends only, so a command added between help and
    // uninstall does not break this test.
    EXPECT_NE(r.out.find("  completion  Generate the autocompletion script for the specified shell\n"
                         "  endpoints   Manage webhook endpoints\n"
                         "  help        Help about any command\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  uninstall   Remove the background service\n"
                         "  verify      Explain the signature check of a recorded delivery\n"
                         "  version     Show version information\n"
                         "  wait        Wait until the running daemon's tunnel is connected\n\n"
                         "Flags:\n  -h, --help   help for zendrova\n\n"
                         "Use \"zendrova [command] --help\" for more information about a command.\n"),
              std::string::npos);
    // The completion scripts use this name, but it must not show up among the commands offered to
    // users.
    EXPECT_EQ(r.out.find("__complete"), std::string::npos);
  }
}

TEST_F(Cli, UnknownCommandReportsAndSuggests) {
  auto r = run({"frobnicate"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The message appears twice on standard error, first after "Error:" with a usage hint and then
  // bare, while standard output stays empty for scripts.
  EXPECT_EQ(r.err,
            "Error: unknown command \"frobnicate\" for \"zendrova\"\n"
            "Run 'zendrova --help' for usage.\n"
            "unknown command \"frobnicate\" for \"zendrova\"\n");

  // From logz, logs is one edit away and login two, so both are suggested; logout would take three
  // and is left out.
  r = run({"logz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"logz\" for \"zendrova\"\n\n"
            "Did you mean this?\n\tlogin\n\tlogs\n\n"
            "Run 'zendrova --help' for usage.\n"
            "unknown command \"logz\" for \"zendrova\"\n\n"
            "Did you mean this?\n\tlogin\n\tlogs\n\n");
}

TEST_F(Cli, FlagErrorsShowUsageAndTheMessageTwice) {
  auto r = run({"listen", "--port", "abc"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string msg =
      R"(invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax)";
  // Only the start and the end are fixed: the flag list between them can grow, but the last flag's
  // description is part of the expected ending.
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\nUsage:\n  zendrova listen [flags]\n\nFlags:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("deliver them when it is back\n\n" + msg + "\n")) << r.err;

  r = run({"version", "--bogus"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error: unknown flag: --bogus\nUsage:\n  zendrova version [flags]\n\nFlags:\n"
            "  -h, --help   help for version\n\nunknown flag: --bogus\n");

  r = run({"endpoints", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --json\n")) << r.err;
}

TEST_F(Cli, VersionIgnoresExtraWords) {
  auto r = run({"version", "x", "y"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("zendrova version 0.1.0\n  commit: ")) << r.out;
  // Matches the first two digits of the build year, so the test holds for any build date from 2000
  // to 2099. The commit is left open as well.
  EXPECT_NE(r.out.find("\n  built:  20"), std::string::npos) << r.out;
}

TEST_F(Cli, HelpForACommand) {
  auto viaHelp = run({"help", "logs"});
  auto viaFlag = run({"logs", "--help"});
  EXPECT_EQ(viaHelp.exitCode, 0);
  // Both ways of asking must give the same text, so the checks below need to look at only one of
  // them.
  EXPECT_EQ(viaHelp.out, viaFlag.out);
  EXPECT_TRUE(viaHelp.out.starts_with("Fetch and display recent webhook events from the server. Use --follow to "
                                      "tail events in real time.\n\nUsage:\n  zendrova logs [flags]\n"));
  EXPECT_NE(viaHelp.out.find("  -n, --limit int         Number of events to fetch (default 20)\n"),
            std::string::npos);

  // An unknown help topic is answered on standard output with exit code 0, unlike an unknown
  // command, which fails with 1.
  auto unknown = run({"help", "bogus"});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic [`bogus`]\nUsage:\n  zendrova [command]\n"));
}

TEST_F(Cli, LogoutTwice) {
  // The file holds no login at all, yet its removal counts as a logout. Only the file goes and the
  // folder stays, so the second run meets a missing file and still succeeds.
  writeWholeFile(home.home.file(".config/zv/credentials.json"), "{}");
  auto first = run({"logout"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "Logged out successfully.\n");
  EXPECT_FALSE(std::filesystem::exists(home.home.file(".config/zv/credentials.json")));
  EXPECT_TRUE(std::filesystem::is_directory(home.home.file(".config/zv")));
  auto second = run({"logout"});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "Already logged out.\n");
}

TEST_F(Cli, LogoutFailureIsWrapped) {
  // A folder where the credentials file belongs cannot be removed as a file.
  std::filesystem::create_directories(home.home.file(".config/zv/credentials.json/x"));
  // The x inside keeps the folder from being empty, so a removal that also accepts empty folders
  // fails too.
  auto r = run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.ends_with("\nfailed to delete credentials: remove " +
                              home.home.file(".config/zv/credentials.json") + ": is a directory\n"))
      << r.err;
}

TEST_F(Cli, BashCompletionOffersCommandsInARealShell) {
#ifdef _WIN32
  GTEST_SKIP() << "the completion script is for bash, which Windows lacks";
#endif
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  TempDir bin;
  // The shell line calls the program as zendrova, so a link with that name is needed whatever the
  // built file is called.
  std::filesystem::create_symlink(ZV_BINARY, bin.file("zendrova"));
  RunOptions o;
  o.program = "/bin/bash";
  // The two options keep the user's start-up files out. COMP_WORDS and COMP_CWORD are filled by
  // hand as bash does on Tab; the index counts from 0, so 1 points at "lo" and 2 at "--li". The
  // function leaves its candidates in COMPREPLY, printed one per line, and the && chain stops at
  // the first failing step.
  o.args = {"--norc", "--noprofile", "-c",
            "source <(zendrova completion bash) && COMP_WORDS=(zendrova lo) && COMP_CWORD=1 && "
            "_zendrova_complete && printf '%s\\n' \"${COMPREPLY[@]}\" && "
            "COMP_WORDS=(zendrova logs --li) && COMP_CWORD=2 && _zendrova_complete && "
            "printf '%s\\n' \"${COMPREPLY[@]}\""};
  o.env = home.env();
  // Has to follow the assignment of the whole environment, which would overwrite it. The link's
  // folder comes first so that its zendrova is the one found.
  o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  auto r = runProgram(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "login\nlogout\nlogs\n--limit\n");
}

TEST_F(Cli, CompletionScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    // Looks only for the hidden command's name in each script, so no shell other than bash has to
    // be installed.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace zv::test
