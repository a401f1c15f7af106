/*
 * Escapes text for XML and reads it back. xmlUnescape copies ordinary bytes and replaces each span
 * from '&' to ';' with the character it stands for, and it restores whatever xmlEscape wrote. One
 * bad reference makes the whole result empty, so a caller gets no partly decoded text. Working
 * byte by byte is enough, because the markup characters are ASCII and do not occur inside UTF-8
 * sequences.
 */
#include "base/xml_text.h"

#include <charconv>
#include <cstdint>

namespace zv {

namespace {

// Does not check its value: numericReference has already refused surrogates and anything above
// 0x10FFFF.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gets what stands between "&#" and ";": both "65" and "x41" give 65.
std::optional<std::uint32_t> numericReference(std::string_view ref) {
  int base = 10;
  if (ref.starts_with("x")) {
    base = 16;
    ref.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), cp, base);
  // std::from_chars stops at the first character that is no digit, so the end is compared too:
  // "65z" is refused. A number too large for 32 bits shows up in ec.
  if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size()) return std::nullopt;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> xmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out += c;
      continue;
    }
    auto semi = text.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    // For "&lt;" at i = 0, semi is 3 and the name is the 2 characters from index 1.
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.starts_with("#")) {
      auto cp = numericReference(ref.substr(1));
      if (!cp) return std::nullopt;
      appendUTF8(out, *cp);
    } else {
      return std::nullopt;
    }
    // The loop's own ++i then steps over the semicolon. Decoded text is not read again, so
    // "&amp;lt;" gives "&lt;".
    i = semi;
  }
  return out;
}

}  // namespace zv
