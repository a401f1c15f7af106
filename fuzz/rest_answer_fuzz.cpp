// REST answers as the client reads them: the first JSON value of any body,
// the token answer of a log-in or refresh, and the tenant inside an access
// token. None may crash; a token answer that is read keeps its texts.
#include <string>
#include <string_view>

#include "api/auth.h"
#include "api/client.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zv::api;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto value = decodeFirstJSONValue(body)) {
    if (auto tokens = readTokenAnswer(*value)) {
      if (value->is_object() && value->contains("data") && (*value)["data"].is_object()) {
        const auto& d = (*value)["data"];
        if (d.contains("access_token") && d["access_token"].is_string()) {
          FUZZ_CHECK(tokens->AccessToken == d["access_token"].get<std::string>());
        }
      }
      (void)extractTenantIDFromJWT(tokens->AccessToken);
    }
  }
  (void)extractTenantIDFromJWT(body);
  return 0;
}
