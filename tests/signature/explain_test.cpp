// The likely causes `verify` gives, one per situation a developer meets.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "signature/explain.h"
#include "signature/sign.h"

namespace zv::signature {
namespace {

// Signs requests as a provider would, runs them through `verify`, and looks for an expected phrase
// in the sentence `likelyCause` makes of the verdict. Both calls get the same config, secret,
// headers, body and fixed clock, so the explanation is drawn from the inputs that were judged. The
// last test takes the path without a secret, where the scheme has to come from the headers.
constexpr std::int64_t now = 1767362400;
const std::string body = "{}";
const std::string standardKey = "whsec_" + base64Encode("the-standard-key-of-32-bytes-ok!");

std::string causeOf(const SchemeConfig& c, const std::string& secret, const Headers& h) {
  Verdict v = verify(c, secret, h, body, now);
  return likelyCause(v, c, secret, h, body, now, "orders");
}

// The ID is in place before `sign` runs because a standard signature covers it; `sign` then adds
// its own headers to `h`.
Headers signedWith(const SchemeConfig& c, const std::string& secret, std::int64_t at) {
  Headers h{{"Webhook-Id", "msg_1"}};
  EXPECT_TRUE(sign(c, secret, h, body, at));
  return h;
}

TEST(LikelyCause, Table) {
  const SchemeConfig stripe{.scheme = Scheme::stripe};
  const SchemeConfig standard{.scheme = Scheme::standard};
  struct Case {
    std::string name;
    SchemeConfig config;
    // Must not be empty: the loop searches the cause for it, and find("") returns 0, which would
    // fail the row.
    std::string secret;
    Headers headers;
    std::string cause;  // a part of it
  };
  // The stale and future rows are signed with the right secret, so only the clock is at fault:
  // 1800 seconds gives "30 minutes" and 900 gives "15m0s", both beyond the 300 second tolerance.
  const std::vector<Case> cases = {
      {"verified", stripe, "whsec_a", signedWith(stripe, "whsec_a", now), "matches the secret"},
      {"stale", stripe, "whsec_a", signedWith(stripe, "whsec_a", now - 1800), "the timestamp is 30 minutes old"},
      {"from the future", stripe, "whsec_a", signedWith(stripe, "whsec_a", now + 900), "15m0s in the future"},
      {"wrong secret", stripe, "whsec_b", signedWith(stripe, "whsec_a", now), "does not match any signature"},
      {"the secret is another scheme's", stripe, standardKey, signedWith(standard, standardKey, now),
       "verifies the delivery's Webhook-Signature as a standard signature"},
      {"a standard key set for stripe", stripe, "whsec_" + base64Encode("some other key of thirty-two by"),
       signedWith(standard, standardKey, now), "whsec_ secret set for stripe that decodes as a Standard Webhooks key"},
      {"unsigned", stripe, "whsec_a", {{"Content-Type", "text/plain"}}, "the provider did not sign it"},
      {"another scheme's headers", stripe, "whsec_a", {{"X-Hub-Signature-256", "sha256=00"}},
       "'zendrova secrets set orders --scheme github --secret-stdin'"},
      {"malformed", stripe, "whsec_a", {{"Stripe-Signature", "t=1"}}, "malformed (no v1= signature)"},
      {"gitlab token", {.scheme = Scheme::gitlab}, "gl-secret-42", {{"X-Gitlab-Token", "other"}}, "GitLab's webhook settings"},
  };
  for (const auto& c : cases) {
    std::string cause = causeOf(c.config, c.secret, c.headers);
    EXPECT_NE(cause.find(c.cause), std::string::npos) << c.name << ": " << cause;
    // A cause never repeats the secret or the token that was sent.
    EXPECT_EQ(cause.find(c.secret), std::string::npos) << c.name;
  }
}

TEST(LikelyCause, UnsetSecretNamesTheCommand) {
  // No secret goes in here: the scheme is read off the header names, and the next call builds its
  // config from that scheme.
  auto v = recogniseUnchecked({{"X-Slack-Signature", "v0=00"}, {"X-Slack-Request-Timestamp", "1"}}, now);
  ASSERT_TRUE(v);
  EXPECT_EQ(likelyCause(*v, {.scheme = v->scheme}, "", {}, body, now, "orders"),
            "no secret is set for orders: set one with 'zendrova secrets set orders --scheme slack --secret-stdin'");
  // Sixteen characters go in and the first twelve come out.
  EXPECT_EQ(signatureStart("0123456789abcdef"), "0123456789ab");
}

}  // namespace
}  // namespace zv::signature
