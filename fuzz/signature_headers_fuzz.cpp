// Signature headers from outside: whatever a delivery's headers hold, the
// check reads them without fault and never calls them verified (a forged
// HMAC is out of the fuzzer's reach; GitLab's token, which is the secret
// itself, is left out of that property); and a request signed with the
// secret, whatever its body, verifies.
//
// Input: a scheme byte, then header values separated by line feeds, in the
// order of the scheme's header names below; what follows the last is the body.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "signature/sign.h"
#include "signature/verify.h"

namespace {

using namespace zv::signature;

struct Case {
  SchemeConfig config;
  std::vector<std::string> headers;
};

const std::array<Case, 7> cases = {{
    {{.scheme = Scheme::stripe}, {"Stripe-Signature"}},
    {{.scheme = Scheme::github}, {"X-Hub-Signature-256", "X-Hub-Signature"}},
    {{.scheme = Scheme::standard}, {"webhook-id", "webhook-timestamp", "webhook-signature", "svix-signature"}},
    {{.scheme = Scheme::slack}, {"X-Slack-Request-Timestamp", "X-Slack-Signature"}},
    {{.scheme = Scheme::shopify}, {"X-Shopify-Hmac-Sha256"}},
    {{.scheme = Scheme::gitlab}, {"X-Gitlab-Token"}},
    {{.scheme = Scheme::hmac, .header = "X-Sig", .encoding = Encoding::base64, .prefix = "sha256="}, {"X-Sig"}},
}};

const std::string secret = "whsec_dGhlLWZ1enotdGFyZ2V0cy1rZXktb2YtMzItYnl0ZXM=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const Case& c = cases[data[0] % cases.size()];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Headers headers;
  for (const auto& name : c.headers) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    headers[name] = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const std::int64_t now = 1767362400;
  Verdict v = verify(c.config, secret, headers, rest, now);
  if (c.config.scheme != Scheme::gitlab) FUZZ_CHECK(v.outcome != Outcome::verified);
  (void)recogniseUnchecked(headers, now);

  Headers fresh = headers;
  auto signedWith = sign(c.config, secret, fresh, rest, now);
  FUZZ_CHECK(signedWith.has_value());
  // A Standard Webhooks message ID from outside may hold anything but the
  // header's own separators.
  Verdict again = verify(c.config, secret, fresh, rest, now);
  if (again.outcome != Outcome::verified) {
    FUZZ_CHECK(c.config.scheme == Scheme::standard && again.outcome == Outcome::malformed);
  }
  return 0;
}
