// Base64 in both alphabets: what is encoded decodes to the same bytes, and
// any text that decodes has the length its bytes encode to (apart from the
// CR and LF that the standard decoder skips). Like Go's decoder, unused low
// bits of the last symbol are not checked, so the text itself may differ.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"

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
  return 0;
}
