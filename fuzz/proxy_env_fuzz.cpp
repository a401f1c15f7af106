// Proxy variables: any HTTP(S)_PROXY / NO_PROXY text and any target host is
// decided without crashing, and a loopback host or a NO_PROXY of "*" never
// goes through a proxy.
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "http/http_client.h"
#include "http/proxy_env.h"
#include "fuzz_check.h"

namespace {

void setVariable(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zv::http;
  FuzzedDataProvider in(data, size);
  // Environment texts cannot hold NUL.
  auto text = [&in](std::size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    return s.substr(0, s.find('\0'));
  };
  std::string proxy = text(128);
  std::string noProxy = text(128);
  std::string host = text(64);
  std::string port = text(8);
  std::string url = text(256);
  bool secure = in.ConsumeBool();

  setVariable("HTTPS_PROXY", proxy);
  setVariable("HTTP_PROXY", proxy);
  setVariable("NO_PROXY", noProxy);

  auto chosen = proxyFor(host, port, secure);
  if (isLoopbackHost(host)) FUZZ_CHECK(!chosen.has_value());
  if (noProxy == "*") FUZZ_CHECK(!chosen.has_value());
  (void)noProxyMatches(noProxy, host, port);

  std::string forURL = proxyForURL(url);
  if (auto origin = urlOrigin(url); origin && isLoopbackHost(origin->host)) FUZZ_CHECK(forURL.empty());
  if (noProxy == "*") FUZZ_CHECK(forURL.empty());
  FUZZ_CHECK(forURL.empty() || forURL == proxy);
  return 0;
}
