#include "base/terminal_text.h"

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace zv {

namespace {

bool isC0OrDel(unsigned char b) { return b < 0x20 || b == 0x7f; }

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
    if (r.size == 1 || (r.rune >= 0x80 && r.rune <= 0x9f)) return false;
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
    } else if (r.rune <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace zv
