#pragma once
// Which proxy, if any, a connection to a host should go through, from the
// usual environment variables (HTTPS_PROXY/HTTP_PROXY/NO_PROXY, in either
// letter case). Loopback hosts never use a proxy.

#include <optional>
#include <string>

namespace zv::http {

struct ProxyTarget {
  std::string host;
  std::string port;
  // "user:password" from the proxy URL, for Proxy-Authorization; may be empty.
  std::string userInfo;
};

// `secure` selects HTTPS_PROXY (wss) over HTTP_PROXY (ws). Nothing when the
// host is to be reached directly; an unparsable proxy setting counts as none.
std::optional<ProxyTarget> proxyFor(const std::string& host, const std::string& port, bool secure);

// NO_PROXY matching: "*", exact hosts, domain suffixes (".example.com" or
// "example.com" matching its subdomains), optional ":port", IP addresses.
bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port);

bool isLoopbackHost(const std::string& host);

// HTTPS_PROXY (secure) or HTTP_PROXY as set, upper case first; empty when unset.
std::string proxySetting(bool secure);

// Loopback hosts and NO_PROXY matches are always reached directly.
bool bypassesProxy(const std::string& host, const std::string& port);

}  // namespace zv::http
