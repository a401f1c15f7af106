/*
 * Turns a server URL into the tunnel's connect URL and holds the form encoding this needs.
 * buildWSURL parses the input and rewrites scheme and path. Only when an endpoint selection is
 * given does the query pass through parseQuery and encodeQuery, which sorts its names and drops
 * malformed pairs; otherwise its text stays as it was.
 */
#include "tunnel/ws_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace zv::tunnel {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F; 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Fb+c" gives "a/b c". An escape that is cut short or not hexadecimal, such as "%4", returns
// false and may leave out partly filled.
bool queryUnescape(const std::string& s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

}  // namespace

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(v);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(const std::string& raw) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  // The last pair sets start to raw.size() + 1, which ends the loop. An empty query makes one pass
  // and its empty pair is skipped.
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(start, end - start);
    start = end + 1;
    // A pair containing ';' is dropped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string name, value;
    // Without '=' eq is npos, so the whole pair is the name and the value stays empty.
    if (!queryUnescape(pair.substr(0, eq), name)) continue;
    if (eq != std::string::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    out[name].push_back(value);
  }
  return out;
}

Result<std::string> buildWSURL(const std::string& serverURL, const std::string& endpoints) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  auto parseError = [&](const std::string& why) {
    return failWrap("parse server URL", Error("parse " + goQuote(serverURL) + ": " + why));
  };
  if (!parsed) return parseError(parsed.error().message());
  boost::urls::url u = *parsed;
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    // A port with other characters than digits ("h:port").
    std::string port = std::string(u.port()) + std::string(u.encoded_path());
    {
      return parseError("invalid port " + goQuote(":" + port) + " after host");
    }
  }
  std::string scheme = asciiLower(std::string(u.scheme()));
  // Only http maps to ws; https and every other scheme become wss. Lowering the case first lets
  // "HTTP" match.
  u.set_scheme(scheme == "http" ? "ws" : "wss");
  if (!u.has_authority()) u.set_encoded_host("");
  u.set_encoded_path("/v1/tunnel/connect");
  if (!endpoints.empty()) {
    auto values = parseQuery(u.has_query() ? std::string(u.encoded_query()) : std::string());
    // Replaces any selection already in the URL: "b=2&endpoints=x&a=1" with "e1" becomes
    // "a=1&b=2&endpoints=e1".
    values["endpoints"] = {endpoints};
    u.set_encoded_query(encodeQuery(values));
  }
  return std::string(u.buffer());
}

Result<std::string> WSURL(const std::string& serverURL, const std::string& endpoints) {
  return buildWSURL(serverURL, endpoints);
}

}  // namespace zv::tunnel
