/*
 * Decides whether a connection goes through a proxy and splits the proxy's URL into host, port and
 * credentials. proxyFor picks the variable for the scheme, stops when it is empty or when
 * bypassesProxy wants the host reached directly, and parses what is left. Nothing is cached here:
 * the variables are looked up again on every call. Hosts are compared in lower case and without
 * IPv6 brackets.
 */
#include "http/proxy_env.h"

#include <boost/url/parse.hpp>

#include "base/platform/platform.h"
#include "base/text.h"

namespace zv::http {

namespace {

std::string envEither(const char* upper, const char* lower) {
  std::string v = platform::getEnv(upper);
  if (v.empty()) v = platform::getEnv(lower);
  return v;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

bool isLoopbackHost(const std::string& rawHost) {
  std::string host = asciiLower(stripBrackets(rawHost));
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

bool noProxyMatches(const std::string& noProxy, const std::string& rawHost, const std::string& port) {
  std::string host = asciiLower(stripBrackets(rawHost));
  std::size_t start = 0;
  // The bound is inclusive so that an empty list or a trailing comma still yields one empty entry,
  // which is skipped. After the last entry start becomes size + 1, which ends the loop.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = asciiLower(trim(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    // "host:port" (but not a bare IPv6 address).
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    } else if (entry.starts_with('[')) {
      // For "[::1]:8080" the port is "8080" and the entry "[::1]". A bare "::1" reaches neither
      // branch, as it has several colons and no bracket, and stays whole.
      if (auto close = entry.find("]:"); close != std::string::npos) {
        entryPort = entry.substr(close + 2);
        entry = entry.substr(0, close + 1);
      }
    }
    entry = stripBrackets(entry);
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" becomes ".example.com", which matches "a.example.com" and also "example.com"
    // itself, but not "notexample.com", because the dot must match too.
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.starts_with('.')) {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

std::string proxySetting(bool secure) {
  return secure ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
}

bool bypassesProxy(const std::string& host, const std::string& port) {
  return isLoopbackHost(host) || noProxyMatches(envEither("NO_PROXY", "no_proxy"), host, port);
}

std::optional<ProxyTarget> proxyFor(const std::string& host, const std::string& port, bool secure) {
  std::string setting = proxySetting(secure);
  if (setting.empty() || bypassesProxy(host, port)) return std::nullopt;
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  auto parsed = boost::urls::parse_uri(setting);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  ProxyTarget target;
  target.host = std::string(parsed->encoded_host_name());
  if (parsed->host_type() == boost::urls::host_type::ipv6) target.host = parsed->host_ipv6_address().to_string();
  target.port = parsed->has_port() ? std::string(parsed->port()) : (parsed->scheme() == "https" ? "443" : "80");
  if (parsed->has_userinfo()) target.userInfo = std::string(parsed->userinfo());
  return target;
}

}  // namespace zv::http
