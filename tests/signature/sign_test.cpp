// Signing again: what each scheme's headers become, and that the request
// keeps what it had.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "signature/sign.h"
#include "signature/verify.h"

namespace zv::signature {
namespace {

const std::string standardSecret = "whsec_" + base64Encode("a-key-of-thirty-two-bytes-long!!");

TEST(Sign, StripeFreshTimestampAndLine) {
  Headers h{{"stripe-signature", "t=1,v1=00"}, {"Content-Type", "application/json"}};
  auto r = sign({.scheme = Scheme::stripe}, "whsec_x", h, "{}", 1767362400);
  ASSERT_TRUE(r);
  EXPECT_EQ(resignedLine(*r), "re-signed Stripe-Signature (t=1767362400)");
  // One header, under the provider's spelling; the old value is gone.
  EXPECT_EQ(h.count("stripe-signature"), 0u);
  EXPECT_TRUE(h["Stripe-Signature"].starts_with("t=1767362400,v1="));
  EXPECT_EQ(h["Content-Type"], "application/json");
}

TEST(Sign, StandardKeepsItsMessageIDAndHeaderFamily) {
  Headers h{{"svix-id", "msg_keep"}, {"svix-timestamp", "5"}, {"svix-signature", "v1,old"}};
  auto r = sign({.scheme = Scheme::standard}, standardSecret, h, "body", 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, "Svix-Signature");
  EXPECT_EQ(h["Svix-Id"], "msg_keep");
  EXPECT_EQ(h["Svix-Timestamp"], "1000");
  EXPECT_EQ(verify({.scheme = Scheme::standard}, standardSecret, h, "body", 1000).outcome, Outcome::verified);
  EXPECT_EQ(h.count("Webhook-Signature"), 0u);

  Headers fresh;
  ASSERT_TRUE(sign({.scheme = Scheme::standard}, standardSecret, fresh, "b", 7, [] { return std::string("msg_new"); }));
  EXPECT_EQ(fresh["Webhook-Id"], "msg_new");
}

TEST(Sign, NoTimestampSchemesSayOnlyTheHeader) {
  Headers h;
  auto r = sign({.scheme = Scheme::github}, "s", h, "b", 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(resignedLine(*r), "re-signed X-Hub-Signature-256");
  EXPECT_EQ(h.count("X-Hub-Signature"), 0u);  // the old SHA-1 header only when the request had one
}

TEST(Sign, RefusesSecretsTheSchemeCannotUse) {
  Headers h;
  EXPECT_FALSE(sign({.scheme = Scheme::standard}, "whsec_***not base64***", h, "b", 1));
  EXPECT_FALSE(sign({.scheme = Scheme::stripe}, "", h, "b", 1));
  EXPECT_FALSE(sign({.scheme = Scheme::hmac}, "s", h, "b", 1));  // no header named
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace zv::signature
