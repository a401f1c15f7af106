// RFC 3339 times: a text that is accepted names an instant that survives
// being written in UTC and read again (to the second).
#include <chrono>
#include <string_view>

#include "base/time.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = zv::parseRFC3339(text);
  if (!t) return 0;
  auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  auto again = zv::parseRFC3339(zv::formatRFC3339UTC(*t));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == seconds);
  return 0;
}
