/*
 * Maps schemes, algorithms and encodings to their names and back, and knows which headers and
 * which key belong to each scheme. Header lookups ignore letter case although the map itself is
 * case-sensitive, so reading and writing go through findHeader and setHeader. recognise goes from
 * headers to a scheme, signatureHeaderName from a scheme to the header to use. Both signing and
 * verifying take their key from macKey, which checkSecret also runs to reject an unusable secret
 * early.
 */
#include "signature/scheme.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/headers.h"
#include "base/text.h"

namespace zv::signature {

namespace {

// schemeName, parseScheme and schemeNames all read this table, so a new scheme needs a row here,
// and its place sets the order of the list. The error text in parseScheme repeats the names by
// hand and has to be kept in step.
constexpr std::array<std::pair<Scheme, std::string_view>, 7> names{{
    {Scheme::stripe, "stripe"},
    {Scheme::github, "github"},
    {Scheme::standard, "standard"},
    {Scheme::slack, "slack"},
    {Scheme::shopify, "shopify"},
    {Scheme::gitlab, "gitlab"},
    {Scheme::hmac, "hmac"},
}};

bool sameName(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

}  // namespace

std::string_view schemeName(Scheme s) {
  for (const auto& [scheme, name] : names) {
    if (scheme == s) return name;
  }
  return "";
}

Result<Scheme> parseScheme(std::string_view name) {
  for (const auto& [scheme, n] : names) {
    // Only the input is folded to lower case, so the names in the table must be lower case
    // already; "GitHub" then finds github.
    if (n == asciiLower(name)) return scheme;
  }
  return fail(fmt::format("unknown scheme {}: use one of stripe, github, standard, slack, shopify, gitlab, hmac",
                          goQuote(name)));
}

const std::vector<std::string_view>& schemeNames() {
  // Built on the first call and kept, so the returned reference stays valid; the views point at
  // string literals.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& entry : names) v.push_back(entry.second);
    return v;
  }();
  return all;
}

std::string_view algorithmName(Algorithm a) { return a == Algorithm::sha1 ? "sha1" : "sha256"; }

Result<Algorithm> parseAlgorithm(std::string_view name) {
  std::string n = asciiLower(name);
  // Both spellings are read, but algorithmName writes only the one without the hyphen.
  if (n == "sha256" || n == "sha-256") return Algorithm::sha256;
  if (n == "sha1" || n == "sha-1") return Algorithm::sha1;
  return fail(fmt::format("unknown algorithm {}: use sha256 or sha1", goQuote(name)));
}

std::string_view encodingName(Encoding e) { return e == Encoding::base64 ? "base64" : "hex"; }

Result<Encoding> parseEncoding(std::string_view name) {
  std::string n = asciiLower(name);
  if (n == "hex") return Encoding::hex;
  if (n == "base64") return Encoding::base64;
  return fail(fmt::format("unknown encoding {}: use hex or base64", goQuote(name)));
}

std::optional<std::int64_t> toleranceSeconds(Scheme s) {
  switch (s) {
    case Scheme::stripe:
    case Scheme::standard:
    case Scheme::slack:
      // Five minutes either way. For the other schemes the empty result makes verify skip the age
      // check altogether.
      return 300;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  // The exact spelling is a cheap map lookup; only when it fails are the keys scanned, and the
  // first match in key order wins.
  if (auto it = headers.find(std::string(name)); it != headers.end()) return it->second;
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

void setHeader(Headers& headers, std::string_view name, std::string value) {
  // Every spelling has to go first: the map would hold "x-hub-signature" and "X-Hub-Signature"
  // side by side, and a reader could pick the old value. Since name is used again afterwards, it
  // must not be a view of a key in this map.
  std::erase_if(headers, [&](const auto& kv) { return sameName(kv.first, name); });
  headers[canonicalHeaderKey(name)] = std::move(value);
}

std::optional<Scheme> recognise(const Headers& headers) {
  auto has = [&](std::string_view n) { return findHeader(headers, n).has_value(); };
  // The order decides when a delivery carries the headers of several schemes: the first hit is the
  // answer, and later ones are not reported.
  if (has("Stripe-Signature")) return Scheme::stripe;
  if (has("X-Hub-Signature-256") || has("X-Hub-Signature")) return Scheme::github;
  if (has("Webhook-Signature") || has("Svix-Signature")) return Scheme::standard;
  if (has("X-Slack-Signature")) return Scheme::slack;
  if (has("X-Shopify-Hmac-Sha256")) return Scheme::shopify;
  if (has("X-Gitlab-Token")) return Scheme::gitlab;
  return std::nullopt;
}

// Only github and standard look at the delivery, as each has two possible headers. With neither or
// both present, the answer is X-Hub-Signature-256 or Webhook-Signature, so a name is available
// even when the header is missing.
std::string signatureHeaderName(const SchemeConfig& c, const Headers& headers) {
  switch (c.scheme) {
    case Scheme::stripe: return "Stripe-Signature";
    case Scheme::github:
      // Only the old SHA-1 header: that is what the delivery was signed with.
      if (!findHeader(headers, "X-Hub-Signature-256") && findHeader(headers, "X-Hub-Signature")) {
        return "X-Hub-Signature";
      }
      return "X-Hub-Signature-256";
    case Scheme::standard:
      return findHeader(headers, "Svix-Signature") && !findHeader(headers, "Webhook-Signature") ? "Svix-Signature"
                                                                                             : "Webhook-Signature";
    case Scheme::slack: return "X-Slack-Signature";
    case Scheme::shopify: return "X-Shopify-Hmac-Sha256";
    case Scheme::gitlab: return "X-Gitlab-Token";
    case Scheme::hmac: return canonicalHeaderKey(c.header);
  }
  return "";
}

Result<std::string> macKey(const SchemeConfig& c, std::string_view secret) {
  // The other schemes use the secret's own bytes, so this can fail only for standard.
  if (c.scheme != Scheme::standard) return std::string(secret);
  std::string_view key = secret;
  if (key.starts_with("whsec_")) key.remove_prefix(6);
  auto decoded = base64Decode(key);
  // "whsec_" with nothing after it would leave an empty key, so that is refused like bad base64.
  if (!decoded || decoded->empty()) {
    return fail("a Standard Webhooks secret is \"whsec_\" followed by base64");
  }
  return std::move(*decoded);
}

Result<void> checkSecret(const SchemeConfig& c, std::string_view secret) {
  if (secret.empty()) return fail("the secret is empty");
  // This scheme has no header name of its own, and the configured one must be a valid header token
  // before it can be looked up or written.
  if (c.scheme == Scheme::hmac && !isHeaderToken(c.header)) {
    return fail("the hmac scheme needs --header NAME, the header that carries the signature");
  }
  // Run only for its check; the key itself is dropped and derived again when a signature is
  // computed.
  if (auto key = macKey(c, secret); !key) return fail(key.error());
  return {};
}

}  // namespace zv::signature
