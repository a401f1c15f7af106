/*
 * Builds a quoted JSON string by copying runs of plain bytes in bulk and stopping only at bytes
 * that need a decision: ASCII ones go to appendEscape, the rest through decodeRune.
 */
#include "base/json_string.h"

#include "base/unicode_text.h"

namespace zv {

namespace {

// Bytes that may be copied as they are: printable ASCII other than the
// quote, the backslash and the three HTML characters.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
      continue;
    }
    auto r = decodeRune(s.substr(i));
    // A real U+FFFD takes three bytes in UTF-8, so a size of one tells a broken byte, which is
    // replaced; a real one is copied below.
    if (r.rune == 0xFFFD && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

}  // namespace zv
