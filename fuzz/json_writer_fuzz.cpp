// The Go-compatible JSON writer: any document it writes parses back to the
// same value, its escaping keeps the characters it promises out of the
// text, and a string written on its own matches the same string written
// inside a document.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_string.h"
#include "fuzz_check.h"

namespace {

void checkWritten(const std::string& text) {
  for (std::string_view banned : {"<", ">", "&", "\u2028", "\u2029"}) FUZZ_CHECK(text.find(banned) == text.npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes as one string: invalid UTF-8 is replaced, never passed on.
  std::string one;
  zv::appendJSONString(one, bytes);
  checkWritten(one);
  FUZZ_CHECK(one == zv::toJSON(zv::ordered_json(zv::json::parse(one))));

  // A document that parses is written and read back unchanged.
  auto doc = zv::ordered_json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return 0;
  for (const std::string& text : {zv::toJSON(doc), zv::toIndentedJSON(doc)}) {
    checkWritten(text);
    auto back = zv::ordered_json::parse(text, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back == doc);
  }
  return 0;
}
