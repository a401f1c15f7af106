#pragma once
// What each scheme signs, and the signature as its header writes it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signature/scheme.h"

namespace zv::signature {

struct SignedInput {
  std::string_view body;
  std::int64_t timestamp = 0;  // for the schemes that sign one
  std::string_view id{};       // Standard Webhooks' message ID
};

// The signature of `in` under `secret`, encoded as the scheme's header
// carries it (without a prefix such as "sha256="): hexadecimal for Stripe,
// GitHub and Slack, base64 for Standard Webhooks and Shopify, as configured
// for hmac. `githubSha1` picks GitHub's old X-Hub-Signature. GitLab signs
// nothing: its token is the secret.
Result<std::string> computeSignature(const SchemeConfig& c, std::string_view secret, const SignedInput& in,
                                     bool githubSha1 = false);

}  // namespace zv::signature
