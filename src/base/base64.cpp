#include "base/base64.h"

#include "base/base64_blocks.h"

#include <array>
#include <cstdint>
#include <optional>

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

// Each symbol's six bits already in their place within a quantum of four,
// one table per place; anything that is not a symbol of the alphabet ('=',
// CR, LF and every other byte) sets a bit above the 24 data bits. Or-ing
// four lookups decodes a whole quantum and tells at once whether it holds
// anything that needs a closer look.
constexpr std::uint32_t notSymbol = 1U << 24;

struct QuantumTables {
  std::array<std::uint32_t, 256> place[4];
};

QuantumTables quantumTables(const std::array<int, 256>& reverse) {
  QuantumTables t{};
  for (int p = 0; p < 4; ++p) {
    for (std::size_t c = 0; c < 256; ++c) {
      const int v = reverse[c];
      t.place[p][c] = v < 0 ? notSymbol : static_cast<std::uint32_t>(v) << (18 - 6 * p);
    }
  }
  return t;
}

// Decodes quanta of four symbols; `padded` demands '=' padding to a multiple
// of four, otherwise padding is refused and a short final quantum is allowed.
// Whole quanta of plain symbols take the fast way (whole blocks of them the
// vector kernel, when there is one); the first quantum with anything else
// (padding, a line break, a bad byte) is read symbol by symbol, which
// decides what is allowed and where an error lies.
Result<std::string> decode(std::string_view in, const std::array<int, 256>& table, const QuantumTables& quanta,
                           bool padded, bool skipNewlines, Base64BlockDecoder blocks) {
  std::optional<Error> error;
  std::string out;
  // Written through a pointer into a buffer of the largest possible size,
  // then cut to what was decoded; the buffer is not cleared first.
  out.resize_and_overwrite(in.size() / 4 * 3 + 3, [&](char* buf, std::size_t) -> std::size_t {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    char* put = buf;
    std::uint32_t acc = 0;
    int have = 0;     // symbols in the current quantum
    int padding = 0;  // '=' seen
    std::size_t lastSymbol = 0;
    auto bad = [&](std::size_t offset) -> std::size_t {
      error = corrupt(offset);
      return 0;
    };
    std::size_t i = 0;
    while (i < n) {
      if (have == 0 && padding == 0) {
        if (blocks != nullptr) {
          if (const std::size_t done = blocks(src + i, n - i, put); done > 0) {
            put += done / 4 * 3;
            i += done;
            lastSymbol = i - 1;
          }
        }
        const auto& q = quanta.place;
        while (i + 4 <= n) {
          const std::uint32_t x = q[0][src[i]] | q[1][src[i + 1]] | q[2][src[i + 2]] | q[3][src[i + 3]];
          if ((x & notSymbol) != 0) break;
          put[0] = static_cast<char>(x >> 16);
          put[1] = static_cast<char>(x >> 8);
          put[2] = static_cast<char>(x);
          put += 3;
          i += 4;
          lastSymbol = i - 1;
        }
        if (i >= n) break;
      }
      const char c = static_cast<char>(src[i]);
      if (skipNewlines && (c == '\r' || c == '\n')) {
        ++i;
        continue;
      }
      if (c == '=' && padded) {
        if (have < 2) return bad(i);
        ++padding;
        if (have + padding > 4) return bad(i);
        ++i;
        continue;
      }
      if (padding > 0) return bad(i);
      const int v = table[src[i]];
      if (v < 0) return bad(i);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      lastSymbol = i;
      if (++have == 4) {
        *put++ = static_cast<char>((acc >> 16) & 0xFF);
        *put++ = static_cast<char>((acc >> 8) & 0xFF);
        *put++ = static_cast<char>(acc & 0xFF);
        acc = 0;
        have = 0;
      }
      ++i;
    }
    if (have == 0) {
      if (padding > 0) return bad(n);
      return static_cast<std::size_t>(put - buf);
    }
    if (have == 1) return bad(lastSymbol);
    if (padded && have + padding != 4) return bad(n);
    if (have == 2) {
      *put++ = static_cast<char>((acc >> 4) & 0xFF);
    } else {
      *put++ = static_cast<char>((acc >> 10) & 0xFF);
      *put++ = static_cast<char>((acc >> 2) & 0xFF);
    }
    return static_cast<std::size_t>(put - buf);
  });
  if (error) return fail(std::move(*error));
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

namespace {

Result<std::string> decodeStandard(std::string_view text, Base64BlockDecoder blocks) {
  static const auto table = reverseTable(kStd);
  static const auto quanta = quantumTables(table);
  return decode(text, table, quanta, true, true, blocks);
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  static const Base64BlockDecoder blocks = fastestBase64BlockDecoder();
  return decodeStandard(text, blocks);
}

Result<std::string> base64DecodeWith(std::string_view text, Base64Kernel kernel) {
  return decodeStandard(text, base64BlockDecoder(kernel));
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
  static const auto table = reverseTable(kURL);
  static const auto quanta = quantumTables(table);
  return decode(text, table, quanta, false, false, nullptr);
}

}  // namespace zv
