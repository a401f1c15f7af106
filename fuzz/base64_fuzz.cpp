// Base64 in both alphabets: what is encoded decodes to the same bytes, and
// any text that decodes has the length its bytes encode to (apart from the
// CR and LF that the standard decoder skips). Like Go's decoder, unused low
// bits of the last symbol are not checked, so the text itself may differ.
// The decoder takes runs of plain symbols a quantum at a time; a plain
// symbol-by-symbol reader here must agree with it on every input: the same
// bytes, or the same refusal at the same input byte. So must each vector
// kernel the processor has, which takes whole blocks of plain symbols.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/base64_blocks.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view stdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The result as text: the bytes, or the refusal's message.
std::string reference(std::string_view in, std::string_view alphabet, bool padded) {
  auto bad = [](std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); };
  std::string out;
  unsigned acc = 0;
  int have = 0, padding = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (padded && (c == '\r' || c == '\n')) continue;
    if (c == '=' && padded) {
      if (have < 2 || have + padding + 1 > 4) return bad(i);
      ++padding;
      continue;
    }
    const auto v = alphabet.find(c);
    if (padding > 0 || v == std::string_view::npos) return bad(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    last = i;
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return padding > 0 ? bad(in.size()) : "ok:" + out;
  if (have == 1) return bad(last);
  if (padded && have + padding != 4) return bad(in.size());
  if (have == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return "ok:" + out;
}

std::string asText(const zv::Result<std::string>& r) { return r ? "ok:" + *r : r.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto std = zv::base64Decode(zv::base64Encode(bytes));
  FUZZ_CHECK(std && *std == bytes);
  auto url = zv::base64URLDecode(zv::base64URLEncode(bytes));
  FUZZ_CHECK(url && *url == bytes);

  if (auto decoded = zv::base64Decode(bytes)) {
    std::string text(bytes);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    FUZZ_CHECK(zv::base64Encode(*decoded).size() == text.size());
  }
  if (auto decoded = zv::base64URLDecode(bytes)) FUZZ_CHECK(zv::base64URLEncode(*decoded).size() == bytes.size());

  const std::string want = reference(bytes, stdAlphabet, true);
  FUZZ_CHECK(asText(zv::base64Decode(bytes)) == want);
  for (auto kernel : {zv::Base64Kernel::scalar, zv::Base64Kernel::ssse3, zv::Base64Kernel::avx2}) {
    FUZZ_CHECK(asText(zv::base64DecodeWith(bytes, kernel)) == want);
  }
  FUZZ_CHECK(asText(zv::base64URLDecode(bytes)) == reference(bytes, urlAlphabet, false));
  return 0;
}
