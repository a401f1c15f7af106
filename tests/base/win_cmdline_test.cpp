// Windows argument lines and XML character data: what zendrova writes into a
// task must come back unchanged on the other side.
#include <gtest/gtest.h>

#include "base/win_cmdline.h"
#include "base/xml_text.h"

namespace zv {
namespace {

using Args = std::vector<std::string>;

TEST(WindowsArgs, QuotedArgumentsSplitBackUnchanged) {
  // The empty argument would vanish without quotes, and the tab would split its argument in two.
  const std::vector<std::string> cases{"plain",      "Dev Box", "",         "a\tb",          "say \"hi\"",
                                       "C:\\dir\\",  "C:\\my dir\\", "a\\\\\"b", "\\\"", "a&b,c", "ünï cödé"};
  for (const auto& arg : cases) {
    // Each argument appears twice with a plain word behind it, so a closing quote that is misread
    // spills into what follows and shows.
    std::string line = "listen " + quoteWindowsArg(arg) + " " + quoteWindowsArg(arg) + " end";
    EXPECT_EQ(splitWindowsArgs(line), (Args{"listen", arg, arg, "end"})) << line;
  }
}

TEST(WindowsArgs, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteWindowsArg("localhost"), "localhost");
  EXPECT_EQ(quoteWindowsArg("a,b"), "a,b");
  EXPECT_EQ(quoteWindowsArg("C:\\x\\"), "C:\\x\\");  // backslashes alone are literal
  EXPECT_EQ(quoteWindowsArg("Dev Box"), "\"Dev Box\"");
  EXPECT_EQ(quoteWindowsArg("a\"b"), "\"a\\\"b\"");
  // The blank forces quotes, and the final backslash is doubled so that it does not escape the
  // closing quote.
  EXPECT_EQ(quoteWindowsArg("x \\"), "\"x \\\\\"");
  EXPECT_EQ(quoteWindowsArg(""), "\"\"");
}

TEST(WindowsArgs, SplitsByTheRuntimeRules) {
  struct Case {
    std::string line;
    Args args;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"  a   b\t c  ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("" x)", {"", "x"}},
      {R"("unterminated arg)", {"unterminated arg"}},
  };
  // Backslashes count in pairs just before a quote: two give one backslash and leave the quote as
  // a delimiter, three give one backslash and a literal quote. Elsewhere they stand for
  // themselves. A doubled quote inside quotes gives one quote, and an unclosed quote runs to the
  // end of the line.
  for (const auto& c : cases) EXPECT_EQ(splitWindowsArgs(c.line), c.args) << c.line;
}

TEST(XmlText, EscapesAndReadsBack) {
  const std::string value = R"(a&b <c> "d" 'e' &amp;)";
  // The &amp; already in the value is escaped once more, to &amp;amp;, so that a single unescape
  // gives back the original.
  EXPECT_EQ(xmlEscape(value), "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; &amp;amp;");
  EXPECT_EQ(xmlUnescape(xmlEscape(value)), value);
  EXPECT_EQ(xmlEscape("C:\\zendrova\\zendrova.exe"), "C:\\zendrova\\zendrova.exe");
  // References may be decimal or hexadecimal: 65 is A, and hex 263A comes out as the UTF-8 bytes
  // E2 98 BA.
  EXPECT_EQ(xmlUnescape("&#65;&#x263A;"), "A\xE2\x98\xBA");
}

TEST(XmlText, RejectsCharacterDataThatIsNotXml) {
  // Numbers 0 and D800, a surrogate, are well-formed references but name no XML character; "&amp"
  // lacks its semicolon.
  for (const char* bad : {"a&b", "a<b", "&unknown;", "&#0;", "&#xD800;", "&#;", "&amp"}) {
    EXPECT_FALSE(xmlUnescape(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv
