/*
 * Checks buildWSURL with a table of server URLs and endpoint lists, and with URLs that must come
 * back as parse errors.
 */
#include "tunnel/ws_url.h"

#include <gtest/gtest.h>

namespace zv::tunnel {
namespace {

// Only http gives ws; the other schemes here, even ftp, give wss. The server's path is replaced.
// Without endpoints the query is kept as written; with them it is sorted by name and old endpoints
// values are replaced, so "z=1&a=x+y" becomes a, endpoints, z.
TEST(BuildWSURL, DerivesTheTunnelURL) {
  struct Case {
    std::string server, endpoints, want;
  } cases[] = {
      {"http://localhost:8080", "", "ws://localhost:8080/v1/tunnel/connect"},
      {"HTTP://h.example", "", "ws://h.example/v1/tunnel/connect"},
      {"https://api.example.com/base/path", "", "wss://api.example.com/v1/tunnel/connect"},
      {"ftp://h", "", "wss://h/v1/tunnel/connect"},
      {"https://u:p@h:9/x?keep=1&b=%20#frag", "", "wss://u:p@h:9/v1/tunnel/connect?keep=1&b=%20#frag"},
      {"https://h/?z=1&a=x+y", "stripe,github", "wss://h/v1/tunnel/connect?a=x+y&endpoints=stripe%2Cgithub&z=1"},
      {"https://h?endpoints=old&endpoints=older", "new one", "wss://h/v1/tunnel/connect?endpoints=new+one"},
  };
  for (const auto& c : cases) {
    auto got = buildWSURL(c.server, c.endpoints);
    ASSERT_TRUE(got) << c.server << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.server;
  }
}

TEST(BuildWSURL, RejectsUnparsableServerURL) {
  // A port that is not a number, a blank in the scheme, and an IPv6 bracket left open.
  for (const char* bad : {"http://h:port", "ht tp://h", "http://[::1"}) {
    auto got = buildWSURL(bad, "");
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("parse server URL: ")) << got.error().message();
  }
}

}  // namespace
}  // namespace zv::tunnel
