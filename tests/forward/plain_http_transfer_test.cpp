#include "forward/plain_http_transfer.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zv::forward {
namespace {

// Which URLs the lean client takes; curl keeps the rest (a name it would
// have to look up, https, credentials in the URL).
TEST(PlainHttpTransfer, ServesPlainHttpOnAddressesAndLoopbackNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/hook", true},
      {"http://127.0.0.1/", true},
      {"http://10.1.2.3:3000/x?y=1", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost:3000/", true},
      {"http://LocalHost:3000/", true},
      {"http://app.localhost:3000/", true},
      {"HTTP://127.0.0.1:1/", true},
      {"https://127.0.0.1:8443/", false},
      {"https://localhost/", false},
      {"http://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://user:pw@127.0.0.1:1/", false},
      {"ftp://127.0.0.1/", false},
      {"http://127.0.0.1:0/", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(servesPlainHTTP(url), want) << url;
}

}  // namespace
}  // namespace zv::forward
