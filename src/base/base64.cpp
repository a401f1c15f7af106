/*
 * Encodes and decodes Base64 in the standard and URL-safe alphabets. One decoder serves both
 * forms: the public functions choose its reverse table and whether padding is required and
 * newlines are skipped. Encoding is written once for the standard alphabet, and the URL-safe form
 * is derived from its output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zv {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 when it is not in the alphabet. The cast to unsigned
// char keeps bytes above 127 from becoming negative indexes.
std::array<int, 256> reverseTable(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

Error corrupt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes quanta of four symbols; `padded` demands '=' padding to a multiple
// of four, otherwise padding is refused and a short final quantum is allowed.
Result<std::string> decode(std::string_view in, const std::array<int, 256>& table, bool padded, bool skipNewlines) {
  // Written through a pointer into a buffer of the largest possible size,
  // then cut to what was decoded.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* put = out.data();
  std::uint32_t acc = 0;
  int have = 0;       // symbols in the current quantum
  int padding = 0;    // '=' seen
  std::size_t lastSymbol = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (skipNewlines && (c == '\r' || c == '\n')) continue;
    if (c == '=' && padded) {
      // Padding can start only after two symbols, since one holds 6 bits and cannot make a byte.
      // "QQ===" fails at its last character, where 2 + 3 exceeds 4.
      if (have < 2) return fail(corrupt(i));
      ++padding;
      if (have + padding > 4) return fail(corrupt(i));
      continue;
    }
    // Padding ends the data: in "QQ==QQ==" the second group is refused at offset 4.
    if (padding > 0) return fail(corrupt(i));
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail(corrupt(i));
    // Four symbols collect 24 bits, that is three bytes: "TWFu" has the values 19, 22, 5 and 46
    // and yields "Man".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    lastSymbol = i;
    if (++have == 4) {
      *put++ = static_cast<char>((acc >> 16) & 0xFF);
      *put++ = static_cast<char>((acc >> 8) & 0xFF);
      *put++ = static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) {
    if (padding > 0) return fail(corrupt(in.size()));
    out.resize(static_cast<std::size_t>(put - out.data()));
    return out;
  }
  if (have == 1) return fail(corrupt(lastSymbol));
  // Reached with two or three symbols left over, which padding must fill up to four: "QQ=" fails
  // because 2 + 1 is 3.
  if (padded && have + padding != 4) return fail(corrupt(in.size()));
  // Two symbols hold 12 bits, of which the top 8 are the byte: "QQ" collects 1040, and 1040 >> 4
  // is 65, 'A'. Three symbols hold 18 bits and give two bytes, leaving 2 bits over.
  if (have == 2) {
    *put++ = static_cast<char>((acc >> 4) & 0xFF);
  } else {
    *put++ = static_cast<char>((acc >> 10) & 0xFF);
    *put++ = static_cast<char>((acc >> 2) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(put - out.data()));
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += kStd[(n >> 6) & 63];
    out += kStd[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second padded with zero bits: "A" becomes "QQ==".
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += kStd[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  static const auto table = reverseTable(kStd);
  return decode(text, table, true, true);
}

std::string base64URLEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> base64URLDecode(std::string_view text) {
  // Built on the first call and reused afterwards.
  static const auto table = reverseTable(kURL);
  return decode(text, table, false, false);
}

}  // namespace zv
