#pragma once
// The signing schemes of webhook providers, as each documents it, and how a
// delivery's headers name the scheme that signed it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "signature/mac.h"

namespace zv::signature {

enum class Scheme { stripe, github, standard, slack, shopify, gitlab, hmac };
enum class Encoding { hex, base64 };

using Headers = std::map<std::string, std::string>;

// A scheme with the settings of the generic `hmac` one (the others ignore them).
struct SchemeConfig {
  Scheme scheme = Scheme::stripe;
  std::string header{};            // hmac: the header carrying the signature
  Algorithm algorithm = Algorithm::sha256;
  Encoding encoding = Encoding::hex;
  std::string prefix{};            // hmac: text before the signature ("sha256=")
  bool operator==(const SchemeConfig&) const = default;
};

std::string_view schemeName(Scheme s);
Result<Scheme> parseScheme(std::string_view name);
// The names in the order help lists them.
const std::vector<std::string_view>& schemeNames();
std::string_view algorithmName(Algorithm a);
Result<Algorithm> parseAlgorithm(std::string_view name);
std::string_view encodingName(Encoding e);
Result<Encoding> parseEncoding(std::string_view name);

// How far a signed timestamp may be from now; nothing for schemes without one.
std::optional<std::int64_t> toleranceSeconds(Scheme s);

// The value of the header named `name` in any letter case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);
// Sets `name` to `value`, replacing a header of the same name in any case.
void setHeader(Headers& headers, std::string_view name, std::string value);

// The scheme whose signature headers the delivery carries, if any (the
// generic `hmac` one has no header of its own and is never recognised).
std::optional<Scheme> recognise(const Headers& headers);

// The header holding the signature, in the form its provider writes it.
std::string signatureHeaderName(const SchemeConfig& c, const Headers& headers);

// Checks a secret for the scheme before it is stored: a Standard Webhooks
// secret must be "whsec_" and base64, an empty one never does.
Result<void> checkSecret(const SchemeConfig& c, std::string_view secret);

// The key the HMAC is computed with: a Standard Webhooks secret is the
// base64 after "whsec_" (a bare base64 key is accepted too); the others use
// the secret as given.
Result<std::string> macKey(const SchemeConfig& c, std::string_view secret);

}  // namespace zv::signature
