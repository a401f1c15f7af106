// Verdicts of every scheme: right, wrong secret, changed body, stale,
// missing, malformed, several signatures with one right, rotated secrets.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "signature/sign.h"
#include "signature/verify.h"

namespace zv::signature {
namespace {

// Checks what `verify` decides for each scheme as one condition at a time is changed. Most tests
// let `sign` produce genuine headers and then alter the secret, body, clock or header values; the
// malformed ones are written by hand. Time is passed in as a number, so ages come out exact and no
// test waits. The last tests cover verdicts reached without a secret and the messages built from a
// verdict.
constexpr std::int64_t now = 1767362400;
const std::string body = R"({"type":"order.created","id":42})";
const std::string standardSecret = "whsec_" + base64Encode("a-key-of-thirty-two-bytes-long!!");

// A scheme's config with a secret that it accepts; `sign` refuses a standard secret that is not
// base64.
struct SchemeSetup {
  SchemeConfig config;
  std::string secret;
};

// The hmac entry sets a header, base64 and a prefix, so the table also covers those options. An
// entry added here goes through every check of the table.
std::vector<SchemeSetup> allSchemes() {
  return {
      {{.scheme = Scheme::stripe}, "whsec_stripe_secret"},
      {{.scheme = Scheme::github}, "gh-secret"},
      {{.scheme = Scheme::standard}, standardSecret},
      {{.scheme = Scheme::slack}, "8f742231b10e8888abcd99yyyzzz85a5"},
      {{.scheme = Scheme::shopify}, "shpss_secret"},
      {{.scheme = Scheme::gitlab}, "gl-token"},
      {{.scheme = Scheme::hmac, .header = "X-Signature", .encoding = Encoding::base64, .prefix = "sha256="}, "h-secret"},
  };
}

// Headers as the provider would send them at `at`.
Headers signedAt(const SchemeSetup& s, std::int64_t at, const std::string& b = body) {
  Headers h{{"Content-Type", "application/json"}};
  // The ID is part of what a standard signature covers. Keeping it fixed lets two signings at the
  // same time share one set of headers.
  if (s.config.scheme == Scheme::standard) h["Webhook-Id"] = "msg_2Zx";
  auto r = sign(s.config, s.secret, h, b, at);
  EXPECT_TRUE(r) << schemeName(s.config.scheme);
  return h;
}

TEST(Verdicts, TableOverEveryScheme) {
  for (const auto& s : allSchemes()) {
    SCOPED_TRACE(std::string(schemeName(s.config.scheme)));
    // Schemes without a timestamp have no tolerance; for them an old delivery is expected to
    // verify.
    const bool timed = toleranceSeconds(s.config.scheme).has_value();
    Headers h = signedAt(s, now - 60);
    EXPECT_EQ(verify(s.config, s.secret, h, body, now).outcome, Outcome::verified);
    // The wrong standard secret must still decode to a key. Adding "x" to the base64 text would
    // spoil it, and the check would no longer be about a mismatch.
    const std::string wrong = s.config.scheme == Scheme::standard
                                  ? "whsec_" + base64Encode("another-key-of-32-bytes-long!!!!")
                                  : s.secret + "x";
    EXPECT_EQ(verify(s.config, wrong, h, body, now).outcome, Outcome::mismatch);
    // GitLab's token signs nothing: a changed body still carries it.
    EXPECT_EQ(verify(s.config, s.secret, h, body + " ", now).outcome,
              s.config.scheme == Scheme::gitlab ? Outcome::verified : Outcome::mismatch);
    // The secret and body are right here, so age alone makes the difference between stale and
    // verified.
    Verdict old = verify(s.config, s.secret, signedAt(s, now - 3600), body, now);
    EXPECT_EQ(old.outcome, timed ? Outcome::stale : Outcome::verified);
    if (timed) {
      EXPECT_EQ(old.ageSeconds, 3600);
    }
    // Within the tolerance on both sides of now.
    EXPECT_EQ(verify(s.config, s.secret, signedAt(s, now - 300), body, now).outcome, Outcome::verified);
    // One second past the limit. With the line above, this places the edge: 300 seconds is
    // accepted and 301 is not.
    EXPECT_EQ(verify(s.config, s.secret, signedAt(s, now + 301), body, now).outcome,
              timed ? Outcome::stale : Outcome::verified);
    // An unrelated header remains, so missing means that the scheme's own header is absent, not
    // that the request has no headers.
    Headers none{{"Content-Type", "application/json"}};
    EXPECT_EQ(verify(s.config, s.secret, none, body, now).outcome, Outcome::missing);
  }
}

TEST(Verdicts, MalformedHeaders) {
  struct Case {
    SchemeConfig config;
    Headers headers;
    std::string detail;
  };
  // Timestamps such as 1, 5 and 12 are decades before `now`, yet these rows expect malformed: a
  // header that cannot be read is reported as such before its age matters.
  const std::vector<Case> cases = {
      {{.scheme = Scheme::stripe}, {{"Stripe-Signature", "v1=abc"}}, "no t= timestamp"},
      {{.scheme = Scheme::stripe}, {{"Stripe-Signature", "t=12x,v1=abc"}}, "not a number"},
      {{.scheme = Scheme::stripe}, {{"Stripe-Signature", "t=12,v0=abc"}}, "no v1= signature"},
      {{.scheme = Scheme::github}, {{"X-Hub-Signature-256", "md5=abc"}}, "begin with sha256="},
      {{.scheme = Scheme::github}, {{"X-Hub-Signature-256", "sha256=xyz"}}, "not hexadecimal"},
      {{.scheme = Scheme::standard}, {{"webhook-timestamp", "1"}, {"webhook-signature", "v1,abc"}}, "no webhook-id"},
      {{.scheme = Scheme::standard}, {{"webhook-id", "m"}, {"webhook-signature", "v1,abc"}}, "no webhook-timestamp"},
      {{.scheme = Scheme::standard},
       {{"webhook-id", "m"}, {"webhook-timestamp", "1"}, {"webhook-signature", "v1a,abc"}}, "no v1, signature"},
      {{.scheme = Scheme::slack}, {{"X-Slack-Signature", "v0=ab"}}, "no X-Slack-Request-Timestamp"},
      {{.scheme = Scheme::slack}, {{"X-Slack-Signature", "v1=ab"}, {"X-Slack-Request-Timestamp", "5"}}, "v0="},
      {{.scheme = Scheme::shopify}, {{"X-Shopify-Hmac-Sha256", "not base64!"}}, "not base64"},
      {{.scheme = Scheme::hmac, .header = "X-Sig", .prefix = "sha256="}, {{"X-Sig", "abc"}}, "begin with sha256="},
  };
  for (const auto& c : cases) {
    // The rows share one secret whatever their scheme, since the fault lies in the headers and no
    // signature gets to match.
    Verdict v = verify(c.config, standardSecret, c.headers, body, now);
    EXPECT_EQ(v.outcome, Outcome::malformed) << v.header;
    EXPECT_NE(v.detail.find(c.detail), std::string::npos) << v.detail;
  }
}

TEST(Verdicts, SeveralSignaturesWithOneRight) {
  SchemeSetup stripe{{.scheme = Scheme::stripe}, "whsec_new"};
  Headers h = signedAt(stripe, now);
  // Cuts the header from "v1=" to its end, which keeps the prefix on the genuine signature.
  std::string right = h["Stripe-Signature"].substr(h["Stripe-Signature"].find("v1="));
  // A provider rolling its secret signs with the old and the new one.
  h["Stripe-Signature"] = fmt::format("t={},v1={},{},v0=deadbeef", now, std::string(64, 'a'), right);
  // The 64 letters "a" are valid hex of SHA-256's length (32 bytes), so that entry is merely
  // wrong, not malformed, and the search must go on to the second.
  EXPECT_EQ(verify(stripe.config, "whsec_new", h, body, now).outcome, Outcome::verified);
  Verdict v = verify(stripe.config, "whsec_old", h, body, now);
  EXPECT_EQ(v.outcome, Outcome::mismatch);
  // Both v1 entries are kept for display; the v0 entry is not counted.
  EXPECT_EQ(v.received.size(), 2u);
}

TEST(Verdicts, RotatedStandardWebhooksSecrets) {
  const std::string oldSecret = "whsec_" + base64Encode("the-old-key-of-the-endpoint-32b!");
  SchemeSetup fresh{{.scheme = Scheme::standard}, standardSecret};
  SchemeSetup old{{.scheme = Scheme::standard}, oldSecret};
  // Both signings use the same ID, time and body, so their signatures differ only by key and can
  // sit together under one ID and timestamp.
  Headers a = signedAt(old, now), b = signedAt(fresh, now);
  // During a rotation the list carries a signature for each key.
  Headers both = b;
  // The list is separated by spaces, with the old key's signature first. The new secret therefore
  // has to get past an entry that does not match.
  both["Webhook-Signature"] = a["Webhook-Signature"] + " " + b["Webhook-Signature"];
  EXPECT_EQ(verify(fresh.config, standardSecret, both, body, now).outcome, Outcome::verified);
  EXPECT_EQ(verify(old.config, oldSecret, both, body, now).outcome, Outcome::verified);
  // A key that signed neither entry still fails, so a longer list does not loosen the check.
  EXPECT_EQ(verify(old.config, "whsec_" + base64Encode("a third key, never used for this"), both, body, now).outcome,
            Outcome::mismatch);
}

TEST(Verdicts, GitHubOldSha1HeaderAloneIsChecked) {
  SchemeSetup gh{{.scheme = Scheme::github}, "s"};
  // The placeholder makes `sign` write the SHA-1 header as well, which it does only when the
  // request already has one.
  Headers h{{"X-Hub-Signature", "sha1=00"}};
  ASSERT_TRUE(sign(gh.config, "s", h, body, now));
  // With the SHA-256 header gone, the verdict has to rest on the older one.
  h.erase("X-Hub-Signature-256");
  Verdict v = verify(gh.config, "s", h, body, now);
  EXPECT_EQ(v.header, "X-Hub-Signature");
  EXPECT_EQ(v.outcome, Outcome::verified);
}

TEST(Verdicts, GitLabTokenIsNeverKeptForDisplay) {
  Headers h{{"X-Gitlab-Token", "gl-token"}};
  Verdict v = verify({.scheme = Scheme::gitlab}, "gl-token", h, body, now);
  EXPECT_EQ(v.outcome, Outcome::verified);
  // For GitLab the received value is the secret itself, so both display fields stay empty even on
  // success.
  EXPECT_TRUE(v.received.empty());
  EXPECT_TRUE(v.computed.empty());
}

TEST(Verdicts, UnsetSecretIsRecognisedByHeaders) {
  // 400 - 100 gives the age of 300 seconds expected below, worked out although nothing was
  // verified.
  auto v = recogniseUnchecked({{"Stripe-Signature", "t=100,v1=ab"}}, 400);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->outcome, Outcome::notChecked);
  EXPECT_EQ(v->scheme, Scheme::stripe);
  EXPECT_EQ(v->ageSeconds, 300);
  EXPECT_EQ(verdictMessage(*v, "orders"), "not checked: no secret for orders");
  EXPECT_FALSE(recogniseUnchecked({{"Content-Type", "text/plain"}}, 400));
}

TEST(Verdicts, Messages) {
  // Filled in by hand, since the message is built from the verdict's fields without another check;
  // 3600 seconds reads as "1h0m0s".
  Verdict v;
  v.header = "Stripe-Signature";
  v.outcome = Outcome::mismatch;
  EXPECT_EQ(verdictMessage(v, "stripe"), "Stripe-Signature does not match the secret of stripe");
  v.outcome = Outcome::stale;
  v.ageSeconds = 3600;
  EXPECT_EQ(verdictMessage(v, "stripe"), "Stripe-Signature matches, but its timestamp is 1h0m0s old (tolerance 5m0s)");
}

}  // namespace
}  // namespace zv::signature
