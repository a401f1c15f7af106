// The stored credentials and service configuration: any file text is read
// without crashing, and what is read writes back to a file that reads the
// same.
#include <string_view>

#include "api/config.h"
#include "api/credentials.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zv::api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto creds = decodeCredentials(text)) {
    auto again = decodeCredentials(encodeCredentials(*creds));
    FUZZ_CHECK(again && *again == *creds);
  }
  if (auto cfg = decodeServiceConfig(text)) {
    auto again = decodeServiceConfig(encodeServiceConfig(*cfg));
    FUZZ_CHECK(again && *again == *cfg);
  }
  return 0;
}
