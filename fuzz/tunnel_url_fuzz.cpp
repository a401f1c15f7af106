// Server URL -> tunnel URL: the result stays on the server's host and port,
// uses ws or wss, has the tunnel path, and carries the endpoint selection
// exactly as given.
#include <string>

#include <boost/url/parse.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "base/query_form.h"
#include "tunnel/ws_url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string endpoints = in.ConsumeRandomLengthString(64);
  std::string server = in.ConsumeRemainingBytesAsString();

  auto ws = zv::tunnel::buildWSURL(server, endpoints);
  if (!ws) {
    FUZZ_CHECK(std::string(ws.error().message()).starts_with("parse server URL: "));
    return 0;
  }
  auto out = boost::urls::parse_uri(*ws);
  FUZZ_CHECK(out.has_value());
  FUZZ_CHECK(out->scheme() == "ws" || out->scheme() == "wss");
  FUZZ_CHECK(out->encoded_path() == "/v1/tunnel/connect");
  FUZZ_CHECK(!out->has_fragment() || boost::urls::parse_uri_reference(server)->has_fragment());

  auto original = boost::urls::parse_uri_reference(server);
  FUZZ_CHECK(original.has_value());
  if (original->has_authority()) {
    FUZZ_CHECK(out->encoded_host() == original->encoded_host());
    FUZZ_CHECK(out->port() == original->port());
    FUZZ_CHECK(out->encoded_userinfo() == original->encoded_userinfo());
  }
  if (!endpoints.empty()) {
    auto query = zv::parseQuery(std::string(out->encoded_query()));
    FUZZ_CHECK(query["endpoints"] == std::vector<std::string>{endpoints});
  }
  return 0;
}
