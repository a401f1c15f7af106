/*
 * Checks how a proxy is chosen for a target. One test runs noProxyMatches over a table of
 * exclusion lists. The other goes through proxyFor and real environment variables, which the whole
 * process shares, so it unsets them before its last check.
 */
#include "http/proxy_env.h"

#include <cstdlib>

#include "support/posix_env.h"

#include <gtest/gtest.h>

namespace zv::http {
namespace {

// A bare name and one with a leading dot both cover the domain and its subdomains, but only at a
// dot: badexample.com does not match example.com. An entry with a port matches that port alone.
TEST(NoProxy, MatchesHostsDomainsAndPorts) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool want;
  } cases[] = {
      {"*", "any.host", "443", true},
      {"relay.example.com", "relay.example.com", "443", true},
      {"example.com", "relay.example.com", "443", true},
      {".example.com", "relay.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"a.b, relay.example.com:8443", "relay.example.com", "8443", true},
      {"relay.example.com:8443", "relay.example.com", "443", false},
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"[::2]:80", "::2", "80", true},
      {"", "x", "80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want) << c.noProxy << " " << c.host;
}

TEST(ProxyFor, ChoosesByScheme_AndNeverForLoopback) {
  ::setenv("HTTPS_PROXY", "http://user:pw@proxy.local:3128", 1);
  // In this order because Windows' variable names ignore case.
  ::unsetenv("HTTP_PROXY");
  ::setenv("http_proxy", "plainproxy:8080", 1);
  ::setenv("NO_PROXY", "internal.example", 1);
  auto secure = proxyFor("relay.example.com", "443", true);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->host, "proxy.local");
  EXPECT_EQ(secure->port, "3128");
  EXPECT_EQ(secure->userInfo, "user:pw");
  auto plain = proxyFor("relay.example.com", "80", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "plainproxy");
  EXPECT_EQ(plain->port, "8080");
  EXPECT_FALSE(proxyFor("internal.example", "443", true));
  // NO_PROXY names only internal.example here, so loopback is excluded by a rule of its own,
  // whatever the letter case or brackets.
  for (const char* loop : {"localhost", "127.0.0.1", "::1", "[::1]", "LOCALHOST"}) {
    EXPECT_FALSE(proxyFor(loop, "443", true)) << loop;
  }
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_FALSE(proxyFor("relay.example.com", "443", true));
}

}  // namespace
}  // namespace zv::http
