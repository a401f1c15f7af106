/*
 * Checks how Windows arguments are quoted, first against fixed text and then, on Windows, by
 * letting the system's CommandLineToArgvW split the line again. Both tests use the same table, so
 * a new row is checked in both directions.
 */
#include "base/win_cmdline.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "base/platform/windows_util.h"

#include <shellapi.h>
#endif

namespace zv {
namespace {

struct QuoteCase {
  std::string arg, quoted;
};

// What CommandLineToArgvW must turn back into `arg`.
const QuoteCase quoteCases[] = {
    {"plain", "plain"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},  // backslashes alone stay as they are
    {R"(Zendrova\zv)", R"(Zendrova\zv)"},
    {R"(C:\Program Files\zv\)", R"("C:\Program Files\zv\\")"},  // before the closing quote: doubled
    {R"(a\"b)", R"("a\\\"b")"},                                  // before a quote: doubled, plus one
    {R"(\\server\share x)", R"("\\server\share x")"},
    {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
};

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  for (const auto& c : quoteCases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsCommandLine({"schtasks", "/Create", "/TN", "Zendrova\\zv", "/XML", "C:\\a b\\zv.xml", "/F"}),
            R"(schtasks /Create /TN Zendrova\zv /XML "C:\a b\zv.xml" /F)");
}

#ifdef _WIN32
TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  // CommandLineToArgvW reads the first argument by simpler rules, without backslash escapes. A
  // plain program name takes that place, so the cases follow the normal rules.
  std::vector<std::string> args{"prog.exe"};
  for (const auto& c : quoteCases) args.push_back(c.arg);
  std::wstring line = platform::win::widen(windowsCommandLine(args));
  int n = 0;
  // The result is one block that the caller must release with LocalFree, so the strings are copied
  // into `back` first.
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(platform::win::narrow(split[i]));
  ::LocalFree(split);
  // Comparing whole lists also catches an argument that was split, merged or lost, such as the
  // empty one.
  EXPECT_EQ(back, args);
}
#endif

}  // namespace
}  // namespace zv
