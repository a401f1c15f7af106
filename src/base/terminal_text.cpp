#include "base/terminal_text.h"

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace zv {

namespace {

bool isC0OrDel(unsigned char b) { return b < 0x20 || b == 0x7f; }

// Code points that change what the text around them looks like without
// showing themselves: zero-width characters, the bidirectional marks,
// embeddings, overrides and isolates (with them a filename or a command can
// read backwards), the word joiner and the byte-order mark.
bool isInvisible(char32_t r) {
  return (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2069) ||
         r == 0xfeff || r == 0x061c;
}

bool needsEscape(char32_t r) { return (r >= 0x80 && r <= 0x9f) || isInvisible(r); }

// True when nothing in `text` needs an escape: the common case, copied as is.
bool isPlain(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (isC0OrDel(b)) return false;
      ++i;
      continue;
    }
    auto r = decodeRune(text.substr(i));
    if (r.size == 1 || needsEscape(r.rune)) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

std::string terminalText(std::string_view text) {
  if (isPlain(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (isC0OrDel(b)) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto r = decodeRune(text.substr(i));
    if (r.size == 1) {
      // A stray byte, which an 8-bit terminal might take for a C1 control.
      out += fmt::format("\\x{:02x}", b);
    } else if (needsEscape(r.rune)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace zv
