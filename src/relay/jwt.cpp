/*
 * Signs claims into a three-part token and checks such tokens. Both directions compute the MAC
 * over the encoded header and payload text as it stands in the token, so nothing has to be
 * serialized again for the check. verifyJWT parses the payload only after the signature has
 * matched.
 */
#include "relay/jwt.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"

namespace zv::relay {

namespace {

std::string hs256(std::string_view secret, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  static const unsigned char noKey = 0;
  // An empty view may have a null data(), so the key then points at a real byte while its length
  // stays 0.
  const void* key = secret.empty() ? static_cast<const void*>(&noKey) : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

Result<json> decodePart(std::string_view part, std::string_view what) {
  auto raw = base64URLDecode(part);
  if (!raw) return failWrap(std::string("token ") + std::string(what), raw.error());
  auto doc = parseJSON(*raw);
  if (!doc || !doc->is_object()) return fail("token " + std::string(what) + " is not a JSON object");
  return doc;
}

}  // namespace

std::string signJWT(const ordered_json& claims, std::string_view secret) {
  const std::string header = base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string signingInput = header + "." + base64URLEncode(claims.dump());
  return signingInput + "." + base64URLEncode(hs256(secret, signingInput));
}

Result<json> verifyJWT(std::string_view token, std::string_view secret, std::int64_t now) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // Exactly two dots are allowed: "a.b" fails because first equals last, "a.b.c.d" because the
  // second dot is not the last.
  if (first == std::string_view::npos || first == last || token.find('.', first + 1) != last) {
    return fail("malformed token");
  }
  auto header = decodePart(token.substr(0, first), "header");
  if (!header) return fail(header.error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return fail("unsupported token algorithm");
  }
  auto sig = base64URLDecode(token.substr(last + 1));
  const std::string want = hs256(secret, token.substr(0, last));
  // An empty want means the HMAC failed and must not match an empty signature. The sizes are
  // compared first because CRYPTO_memcmp reads want.size() bytes from both sides, in a time that
  // does not depend on where they differ.
  if (!sig || want.empty() || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return fail("invalid token signature");
  }
  auto claims = decodePart(token.substr(first + 1, last - first - 1), "payload");
  if (!claims) return fail(claims.error());
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return fail("token has no expiry");
  // The second named by exp is already too late: exp 1000 passes at now 999 and fails at 1000.
  if (exp->get<std::int64_t>() <= now) return fail("token expired");
  return claims;
}

}  // namespace zv::relay
