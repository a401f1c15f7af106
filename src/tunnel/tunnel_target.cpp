/*
 * Splits an absolute ws or wss URL into the parts a dial needs, filling in a default port and
 * path.
 */
#include "tunnel/tunnel_target.h"

#include <boost/url/parse.hpp>

namespace zv::tunnel {

Result<TunnelTarget> parseTunnelURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("malformed ws or wss URL");
  TunnelTarget t;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return fail("bad scheme");
  }
  // An IPv6 literal is printed from its parsed address to lose the brackets: "[::1]:8080" gives
  // host "::1", while hostHeader keeps "[::1]:8080".
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                          : std::string(u->encoded_host());
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace zv::tunnel
