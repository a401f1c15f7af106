/*
 * Runs argument lists through parseFlags and checks the flag values, the words left over and the
 * exact error texts, then reads integers with parseGoInt. Flag values are stored in the Command
 * itself and only the positional words come back in the result, so each case needs a new command
 * from sample.
 */
#include "cmdline/flag_parse.h"

#include <gtest/gtest.h>


namespace zv::cmdline {
namespace {

std::unique_ptr<Command> sample() {
  auto cmd = std::make_unique<Command>("logs", "View");
  cmd->addBoolFlag("follow", 'f', false, "Follow");
  cmd->addStringFlag("endpoint", 'e', "", "Filter");
  // The 20 is what the cases expect wherever --limit is not given.
  cmd->addIntFlag("limit", 'n', 20, "Count");
  return cmd;
}

TEST(ParseFlags, AcceptsTheUsualForms) {
  // In -fn3 the f takes no value, so n follows it and takes the rest, 3. In -e=a=b only the first
  // = separates. After -- everything is positional, so the limit stays 20. The -4 after -n is its
  // value, and a lone - is a positional word.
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
  // An unknown flag or a lacking value is reported in the form that was typed; a bad value names
  // both forms, "-n, --limit", whichever was used.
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
  // The magnitude is one above INT64_MAX, so it cannot be read as a positive number and negated
  // afterwards.
  EXPECT_EQ(parseGoInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(parseGoInt("9223372036854775808"));
  EXPECT_EQ(parseGoInt("0o17").value(), 15);
  // A leading 0 alone means octal: 1 * 8 + 7 = 15. For the same reason 08 is refused below, as 8
  // is no octal digit.
  EXPECT_EQ(parseGoInt("017").value(), 15);
  // Underscores are accepted after a base prefix, giving binary 101 = 5, but not in a plain
  // decimal such as 1_0.
  EXPECT_EQ(parseGoInt("0b1_01").value(), 5);
  EXPECT_FALSE(parseGoInt("1_0"));
  EXPECT_FALSE(parseGoInt("08"));
  EXPECT_FALSE(parseGoInt(""));
  EXPECT_FALSE(parseGoInt("+"));
}

}  // namespace
}  // namespace zv::cmdline
