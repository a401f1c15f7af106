// The scan follows JSON's tokens only as far as it must: strings (with
// their escapes) and the nesting of objects and arrays. It never decides
// whether the message is valid: swapping one string token for another
// leaves every other token as it was, so the message without its body
// parses exactly when the whole one does, to the same document but for the
// body.
#include "wire/plain_body.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::wire {

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::size_t skipSpace(std::string_view raw, std::size_t i) {
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  return i;
}

// Just past the string token that opens at raw[i], or npos.
std::size_t skipString(std::string_view raw, std::size_t i) {
  for (++i; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Just past the object or array that opens at raw[i], or npos.
std::size_t skipNested(std::string_view raw, std::size_t i) {
  int depth = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '"') {
      i = skipString(raw, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return npos;
}

// Just past a number or literal at raw[i], or npos at anything that
// cannot be part of one.
std::size_t skipScalar(std::string_view raw, std::size_t i) {
  while (i < raw.size() && raw[i] != ',' && raw[i] != '}') {
    const char c = raw[i];
    if (c == '"' || c == '{' || c == '[' || c == ']') return npos;
    ++i;
  }
  return i;
}

bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

std::size_t plainTextLength(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed comparison with ' ' also catches
  // every byte from 0x80 up.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  auto stops = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmplt_epi8(v, space));
  };
  for (; i + 64 <= n; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(i), stops(i + 16)), _mm_or_si128(stops(i + 32), stops(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    if (const int mask = _mm_movemask_epi8(stops(i)); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && plainByte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

std::optional<LiftedBody> liftPlainBody(std::string_view raw) {
  const std::size_t n = raw.size();
  std::size_t i = skipSpace(raw, 0);
  if (i >= n || raw[i] != '{') return std::nullopt;
  i = skipSpace(raw, i + 1);
  std::optional<LiftedBody> found;
  for (;;) {
    if (i >= n || raw[i] != '"') return std::nullopt;
    const std::size_t keyEnd = skipString(raw, i);
    if (keyEnd == npos) return std::nullopt;
    const std::string_view key = raw.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != npos) return std::nullopt;
    i = skipSpace(raw, keyEnd);
    if (i >= n || raw[i] != ':') return std::nullopt;
    i = skipSpace(raw, i + 1);
    if (i >= n) return std::nullopt;
    const bool isBody = key == "body";
    if (isBody && (found || raw[i] != '"')) return std::nullopt;
    if (isBody) {
      const std::size_t length = plainTextLength(raw.data() + i + 1, n - i - 1);
      const std::size_t close = i + 1 + length;
      if (close >= n || raw[close] != '"') return std::nullopt;
      found = LiftedBody{i, close + 1, raw.substr(i + 1, length)};
      i = close + 1;
    } else if (raw[i] == '"') {
      i = skipString(raw, i);
    } else if (raw[i] == '{' || raw[i] == '[') {
      i = skipNested(raw, i);
    } else {
      i = skipScalar(raw, i);
    }
    if (i == npos) return std::nullopt;
    i = skipSpace(raw, i);
    if (i >= n) return std::nullopt;
    if (raw[i] == '}') return found;
    if (raw[i] != ',') return std::nullopt;
    i = skipSpace(raw, i + 1);
  }
}

}  // namespace zv::wire
