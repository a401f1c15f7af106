/*
 * Decodes, encodes and compares UTF-8 one code point at a time, with utf8proc supplying the case
 * mappings. The loops over text advance by the size that decodeRune reports, which is at least 1,
 * so they end on malformed input too. A byte that starts no valid sequence comes back as U+FFFD
 * with size 1, while a U+FFFD really present in the text has size 3. Code that must tell the two
 * apart therefore checks the size as well as the rune.
 */
#include "base/unicode_text.h"

#include <utf8proc.h>

namespace zv {

namespace {

constexpr char32_t replacementRune = 0xFFFD;

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

}  // namespace

// The first byte selects the length, the following bytes are checked, and their low bits are
// joined: E2 82 AC gives 0x2000 + 0x80 + 0x2C, which is U+20AC with size 3. A sequence that fails
// a check falls through to the last return.
decodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Past the end this gives 0, which is no continuation byte, so a cut-off sequence fails the
  // checks below.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (isContinuation(at(1))) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Second-byte limits rule out overlong forms and surrogates.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (isContinuation(at(1), lo, hi) && isContinuation(at(2))) {
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would go beyond
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (isContinuation(at(1), lo, hi) && isContinuation(at(2)) && isContinuation(at(3))) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)),
              4};
    }
  }
  // Only the first byte is consumed, even if some that follow looked right: E2 82 at the end of a
  // text gives two replacements.
  return {replacementRune, 1};
}

// Expects a code point up to U+10FFFF that is not a surrogate; neither is checked here. U+00E9
// becomes C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = decodeRune(s.substr(i));
    if (r.rune == replacementRune && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  // A replaced byte grows from one byte to three, so the result can be longer than the input.
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    auto r = decodeRune(s.substr(i));
    if (r.rune == replacementRune && r.size == 1) {
      appendRune(out, replacementRune);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  // utf8proc folds with the full mappings. Where that gives one code point
  // it is also the simple folding; where it gives several, the simple
  // folding (if any) is the lower-case mapping, except for U+0130, whose
  // only foldings are the full and the Turkic one.
  utf8proc_int32_t buf[4];
  utf8proc_int32_t last = 0;
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  // A result below 1 is an error code or no output, and the code point then stands for itself.
  if (n < 1 || r == 0x130) return r;
  // U+1E9E folds fully to "ss", so n is 2 and its lower-case form U+00DF is returned.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ra = decodeRune(a);
    auto rb = decodeRune(b);
    if (ra.rune != rb.rune && simpleFold(ra.rune) != simpleFold(rb.rune)) return false;
    // Each side advances by its own size, since matching characters can differ in length: "K" has
    // one byte, the Kelvin sign U+212A three.
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::string toLowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      text.remove_prefix(1);
      continue;
    }
    auto d = decodeRune(text);
    // The mapping can change the length: U+023A has two bytes, its lower-case form U+2C65 three.
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    text.remove_prefix(d.size);
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decoding only works forwards, so the whole text is scanned, noting where the first non-space
// starts and the last one ends: " a b " gives 1 and 4. The result is a view into the caller's
// bytes and lives no longer than they do.
std::string_view trimSpace(std::string_view text) {
  std::size_t pos = 0;
  std::size_t begin = text.size();
  std::size_t end = 0;
  while (pos < text.size()) {
    auto d = decodeRune(text.substr(pos));
    if (!isSpaceRune(d.rune)) {
      // begin == text.size() means that no such character has been found yet; a real start is
      // always smaller.
      if (begin == text.size()) begin = pos;
      end = pos + d.size;
    }
    pos += d.size;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace zv
