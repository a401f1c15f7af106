/*
 * Checks that terminalText writes control characters, invalid UTF-8 and invisible or
 * direction-changing characters as visible escapes and leaves other text as it is. A table fixes
 * the exact spelling of the escapes, and a sweep over two-byte inputs checks that no control
 * character gets through.
 */
#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(TerminalText, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    const char* name;
    // Both are std::string so that an embedded NUL keeps its length. Some literals are split after
    // a hex escape because the escape would otherwise swallow the digits that follow, as in 9B
    // before 31m. A backslash already in the input is not escaped, so a typed \n and an escaped
    // line feed look the same in the output.
    std::string in, want;
  } cases[] = {
      {"title and clear-screen sequences", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"bell", std::string("a\ab"), "a\\x07b"},
      {"tab", "a\tb", "a\\tb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"line feed", "line one\nline two", "line one\\nline two"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"unit separator", "a\x1f", "a\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI (U+009B)", "\xC2\x9B" "31m", "\\u009b31m"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"a lone C1 byte is invalid UTF-8", "\x9B" "2J", "\\x9b2J"},
      {"a cut sequence", "ok\xC3", "ok\\xc3"},
      {"an overlong form of ESC", "\xC0\x9B", "\\xc0\\x9b"},
      {"plain ASCII", "stripe-payments 1.0 (test) \\n", "stripe-payments 1.0 (test) \\n"},
      {"plain non-ASCII", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC2\xA9",
       "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC2\xA9"},
      {"empty", "", ""},
      // A right-to-left override makes "invoice_exe.pdf" out of "invoice_fdp.exe".
      {"right-to-left override", "invoice_\xE2\x80\xAE" "fdp.exe", "invoice_\\u202efdp.exe"},
      {"zero-width space and joiner", "ad\xE2\x80\x8Bmin\xE2\x80\x8D", "ad\\u200bmin\\u200d"},
      {"left-to-right and right-to-left marks", "\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
      {"embeddings and pop", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},
      {"byte-order mark", "\xEF\xBB\xBFhi", "\\ufeffhi"},
      {"neighbours stay", "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF", "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalText(c.in), c.want) << c.name;
  }
}

TEST(TerminalText, NoControlByteSurvivesAnyInput) {
  // Every single byte, and every two-byte pair starting with a lead byte.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      std::string out = terminalText(in);
      for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << "," << b;
        // 0x80..0x9F may appear only as continuation bytes of a longer sequence.
        if (c >= 0x80 && c <= 0x9f) {
          // At index 0 the byte could not be a continuation; this also keeps the look at i - 1 in
          // range.
          ASSERT_GT(i, 0u);
          // C2 followed by 80..9F is the UTF-8 form of U+0080..U+009F, the C1 controls. After
          // another lead byte the same value is harmless: C3 80 is a letter.
          ASSERT_NE(static_cast<unsigned char>(out[i - 1]), 0xC2) << a << "," << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv
