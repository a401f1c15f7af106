#include "tunnel/ws_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/query_form.h"
#include "base/text.h"

namespace zv::tunnel {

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
