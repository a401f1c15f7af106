/*
 * Builds the exact bytes each scheme signs and returns their HMAC in the scheme's encoding. sign
 * and verify both come through here, so a change to a layout alters what is sent and what is
 * accepted together. The key comes from macKey, whose error is passed on.
 */
#include "signature/signed_content.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace zv::signature {

Result<std::string> computeSignature(const SchemeConfig& c, std::string_view secret, const SignedInput& in,
                                     bool githubSha1) {
  auto key = macKey(c, secret);
  if (!key) return fail(key.error());
  std::string mac;
  switch (c.scheme) {
    case Scheme::stripe:
      // Time 1767362400 and body {} sign as "1767362400.{}". The temporary string lives until the
      // end of the full expression, so the view of it stays valid during the call.
      mac = hexLower(hmac(Algorithm::sha256, *key, {std::to_string(in.timestamp), ".", in.body}));
      break;
    case Scheme::github:
      mac = hexLower(hmac(githubSha1 ? Algorithm::sha1 : Algorithm::sha256, *key, in.body));
      break;
    case Scheme::standard:
      mac = base64Encode(hmac(Algorithm::sha256, *key, {in.id, ".", std::to_string(in.timestamp), ".", in.body}));
      break;
    case Scheme::slack:
      mac = hexLower(hmac(Algorithm::sha256, *key, {"v0:", std::to_string(in.timestamp), ":", in.body}));
      break;
    case Scheme::shopify:
      mac = base64Encode(hmac(Algorithm::sha256, *key, in.body));
      break;
    case Scheme::gitlab:
      return fail("a GitLab token is not computed");
    case Scheme::hmac: {
      std::string raw = hmac(c.algorithm, *key, in.body);
      mac = c.encoding == Encoding::base64 ? base64Encode(raw) : hexLower(raw);
      break;
    }
  }
  // hmac reports failure as an empty string, which stays empty once encoded; a real digest never
  // is.
  if (mac.empty()) return fail("the HMAC computation failed");
  return mac;
}

}  // namespace zv::signature
