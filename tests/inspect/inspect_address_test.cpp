/*
 * Checks how the text of a listen address is split into host and port, and that refused text is
 * quoted in the error. An empty expected host marks a row that must fail.
 */
#include "inspect/inspect_address.h"

#include <gtest/gtest.h>

namespace zv::inspect {
namespace {

TEST(InspectAddressTest, ParsesAddressAndPort) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    unsigned short port;
  };
  // localhost becomes 127.0.0.1. Port 0 is accepted, while 65536 is one past the largest 16-bit
  // port. An IPv6 host needs brackets, so ::1:4040 is refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:4040", "127.0.0.1", 4040}, {"localhost:5000", "127.0.0.1", 5000}, {"[::1]:4041", "::1", 4041},
      {"0.0.0.0:0", "0.0.0.0", 0},           {"127.0.0.1", "", 0},                 {"127.0.0.1:", "", 0},
      {":4040", "", 0},                      {"127.0.0.1:65536", "", 0},           {"127.0.0.1:-1", "", 0},
      {"::1:4040", "", 0},                   {"127.0.0.1:40x", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseInspectAddress(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().message().starts_with("invalid --inspect-addr \"" + c.text + "\": ")) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace zv::inspect
