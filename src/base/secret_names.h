#pragma once
// Which header and query-parameter names carry secrets. One rule for every
// place that shows a delivery (the history's views and exports, the
// inspector page, `listen --json` and the service log that may keep it), so
// a secret hidden in one view cannot be read in another.

#include <string>
#include <string_view>

namespace zv {

inline constexpr std::string_view redactedText = "[redacted]";

// Credentials and signatures by name, letter case ignored: Authorization,
// Cookie, Set-Cookie, Stripe-Signature, X-Shopify-Hmac-Sha256, X-Api-Key,
// X-Apikey, X-Auth-Key, X-Access-Key, X-Gitlab-Token, Password, and every
// name of the families *secret*, *token*, *signature*, *hmac*, *api-key*,
// *apikey*, *-auth-*, *access-key*, *password*, *private*, *session*.
bool isSecretHeaderName(std::string_view name);

// A copy of a header list (a map or a list of pairs) with every secret's
// value replaced by "[redacted]".
template <class Headers>
Headers redactSecretHeaders(const Headers& headers) {
  Headers out = headers;
  for (auto& [name, value] : out) {
    if (isSecretHeaderName(name)) value = std::string(redactedText);
  }
  return out;
}

// Query parameters such as api_key, key, token, secret, signature, sig,
// password or access_token (percent-decoded, letter case ignored).
bool isSecretQueryName(std::string_view name);

// A path or URL with the values of secret query parameters replaced by
// "[redacted]"; everything else, the fragment included, stays as it was.
std::string redactQuery(std::string_view pathOrURL);

// The percent-decoded form of a query's name or value ('+' as a blank).
std::string queryUnescape(std::string_view text);

}  // namespace zv
