/*
 * Signs tokens with a fixed secret and hands them back to the verifier: an untouched, current
 * token must give its claims, and altered, expired or incomplete ones must be refused. The current
 * time is an argument of verifyJWT, so the expiry cases need no sleeping and do not depend on the
 * real clock.
 */
#include "relay/jwt.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace zv::relay {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1'700'000'000;

std::string tokenFor(std::int64_t exp, const std::string& secret = kSecret) {
  return signJWT(ordered_json{{"sub", "u1"}, {"tid", "t1"}, {"exp", exp}}, secret);
}

TEST(JWT, ValidTokenGivesItsClaimsAndTheTenantTheClientReads) {
  const std::string token = tokenFor(kNow + 60);
  auto claims = verifyJWT(token, kSecret, kNow);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["tid"], "t1");
  EXPECT_EQ((*claims)["sub"], "u1");
  // The client reads the payload as base64url without padding.
  auto payload = base64URLDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find(R"("tid":"t1")"), std::string::npos);
}

TEST(JWT, RefusesTokensThatAreNotExactlyOursAndCurrent) {
  const std::string good = tokenFor(kNow + 60);
  const std::string header = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);
  // These claims are well formed and far from expiry, so with the good token's signature attached
  // only the signature check can refuse them.
  const std::string otherPayload = base64URLEncode(R"({"sub":"admin","tid":"t1","exp":9999999999})");
  const std::string noneHeader = base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  // This is the good token's own payload, unchanged and current, so the "alg none" case differs
  // from it only in the header and the empty signature.
  const std::string nonePayload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  struct Case {
    const char* name;
    std::string token;
    std::int64_t now;
  } cases[] = {
      {"expired", tokenFor(kNow - 1), kNow},
      {"expiring this second", tokenFor(kNow), kNow},
      {"other secret", tokenFor(kNow + 60, "another secret"), kNow},
      {"payload swapped", header + "." + otherPayload + "." + signature, kNow},
      {"alg none", noneHeader + "." + nonePayload + ".", kNow},
      {"two parts", header + "." + nonePayload, kNow},
      {"four parts", good + ".x", kNow},
      {"empty", "", kNow},
  };
  // Expiry is exclusive: exp equal to now is already refused, while the good token at now + 60
  // passes.
  for (const auto& c : cases) EXPECT_FALSE(verifyJWT(c.token, kSecret, c.now)) << c.name;
}

TEST(JWT, TokenWithoutExpiryIsRefused) {
  const std::string token = signJWT(ordered_json{{"sub", "u1"}, {"tid", "t1"}}, kSecret);
  EXPECT_FALSE(verifyJWT(token, kSecret, kNow));
}

}  // namespace
}  // namespace zv::relay
