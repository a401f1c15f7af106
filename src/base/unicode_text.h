#pragma once
// Unicode text operations that rules and host information rely on. Text is
// read as UTF-8; a byte that does not start a valid sequence counts as one
// U+FFFD, so any input is safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

struct decodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1 for non-empty input
};

// The code point at the start of `text` (which must not be empty).
decodedRune decodeRune(std::string_view text);
void appendRune(std::string& out, char32_t rune);

// Unicode simple case folding of one code point.
char32_t simpleFold(char32_t rune);
// True when both texts are equal under simple case folding, code point by
// code point.
bool equalFold(std::string_view a, std::string_view b);
// Simple lower-case mapping of every code point; invalid bytes become U+FFFD.
std::string toLowerText(std::string_view text);

// True when every byte belongs to a valid UTF-8 sequence.
bool isValidUTF8(std::string_view text);
// `text` with every byte that does not start a valid sequence replaced by
// U+FFFD, as Go's JSON reader does inside strings.
std::string replaceInvalidUTF8(std::string_view text);

// White space as Unicode defines it.
bool isSpaceRune(char32_t rune);
// `text` without white space at either end.
std::string_view trimSpace(std::string_view text);

}  // namespace zv
