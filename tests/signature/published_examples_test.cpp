// Each scheme against its provider's published example, and against the
// openssl command where the provider publishes none.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "signature/signed_content.h"
#include "signature/verify.h"
#include "support/run_binary.h"

namespace zv::signature {
namespace {

// Holds the signing code to values produced elsewhere. The first two tests pass fixed published
// vectors through `verify`, each with a clock that suits the vector. The last one asks the openssl
// command for the same HMACs and compares them with `computeSignature`, which returns the bare
// encoded signature without a header prefix. It is compiled only outside Windows and skipped where
// the command is absent.
TEST(PublishedExamples, GitHubDocumentedSecretPayloadAndSignature) {
  // GitHub's "Validating webhook deliveries" example.
  Headers h{{"X-Hub-Signature-256", "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"}};
  // The clock can be 0 because this scheme carries no timestamp.
  Verdict v = verify({.scheme = Scheme::github}, "It's a Secret to Everybody", h, "Hello, World!", 0);
  EXPECT_EQ(v.outcome, Outcome::verified);
  EXPECT_EQ(v.header, "X-Hub-Signature-256");
}

TEST(PublishedExamples, StandardWebhooksTestVector) {
  // The Standard Webhooks specification's test vector.
  Headers h{{"webhook-id", "msg_p5jXN8AQM9LWM0D4loKWxJek"},
            {"webhook-timestamp", "1614265330"},
            {"webhook-signature", "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE="}};
  const std::string secret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
  // The clock is pinned ten seconds after the signed timestamp; with the real time the vector
  // would be stale, not verified.
  Verdict v = verify({.scheme = Scheme::standard}, secret, h, R"({"test": 2432232314})", 1614265330 + 10);
  EXPECT_EQ(v.outcome, Outcome::verified);
  // The same under Svix's header names.
  Headers svix{{"svix-id", h["webhook-id"]}, {"svix-timestamp", h["webhook-timestamp"]},
               {"svix-signature", h["webhook-signature"]}};
  Verdict s = verify({.scheme = Scheme::standard}, secret, svix, R"({"test": 2432232314})", 1614265330);
  EXPECT_EQ(s.outcome, Outcome::verified);
  // The headers went in as lower case, yet the verdict reports the provider's spelling.
  EXPECT_EQ(s.header, "Svix-Signature");
}

#ifndef _WIN32
// The raw HMAC as the openssl command computes it, independently of us.
std::string opensslHMAC(const std::string& digest, const std::string& key, const std::string& data) {
  // Hex lets the key hold any byte without upsetting the option's syntax. The loop reads unsigned
  // char so that bytes from 0x80 up do not turn negative, and pads to two digits: 0x0a becomes
  // "0a".
  std::string keyHex;
  for (unsigned char c : key) keyHex += fmt::format("{:02x}", c);
  test::RunOptions o;
  o.program = "/usr/bin/openssl";
  // With -binary the digest comes back as raw bytes, so each caller can choose hex or base64.
  o.args = {"dgst", "-" + digest, "-mac", "HMAC", "-macopt", "hexkey:" + keyHex, "-binary"};
  o.stdinData = data;
  auto r = test::runProgram(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string hex(const std::string& raw) { return hexLower(raw); }

TEST(OpensslOracle, EverySchemeSignsWhatItsProviderDocuments) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl command";
  // The quotes and the final newline count: trimming or reformatting the body before signing would
  // change every digest.
  const std::string body = "{\"id\":\"evt_1\",\"amount\":4200}\n";
  const std::string secret = "whsec_test_51Hx";
  struct Case {
    SchemeConfig config;
    SignedInput input;
    // Passed as the last argument of `computeSignature`, where it picks GitHub's older SHA-1
    // signature. The hmac row with SHA-1 leaves it false, since there the config names the
    // algorithm.
    bool sha1;
    std::string expected;
  };
  // Standard Webhooks keys the HMAC with the decoded bytes, so openssl gets `stdKey` and our code
  // gets `stdSecret`. Stripe's secret above also starts with whsec_ but is used whole, prefix
  // included.
  const std::string stdKey = "0123456789abcdef0123456789abcdef";
  const std::string stdSecret = "whsec_" + base64Encode(stdKey);
  // The prefixes show what is signed: stripe puts "1767362400." before the body, slack
  // "v0:1767362400:", and the others sign the body alone.
  std::vector<Case> cases = {
      {{.scheme = Scheme::stripe}, {body, 1767362400}, false, hex(opensslHMAC("sha256", secret, "1767362400." + body))},
      {{.scheme = Scheme::github}, {body}, true, hex(opensslHMAC("sha1", secret, body))},
      {{.scheme = Scheme::slack}, {body, 1767362400}, false,
       hex(opensslHMAC("sha256", secret, "v0:1767362400:" + body))},
      {{.scheme = Scheme::shopify}, {body}, false, base64Encode(opensslHMAC("sha256", secret, body))},
      {{.scheme = Scheme::hmac, .header = "X-Sig", .algorithm = Algorithm::sha1, .encoding = Encoding::base64},
       {body}, false, base64Encode(opensslHMAC("sha1", secret, body))},
      {{.scheme = Scheme::hmac, .header = "X-Sig"}, {body}, false, hex(opensslHMAC("sha256", secret, body))},
  };
  for (const auto& c : cases) {
    auto got = computeSignature(c.config, secret, c.input, c.sha1);
    ASSERT_TRUE(got) << schemeName(c.config.scheme);
    EXPECT_EQ(*got, c.expected) << schemeName(c.config.scheme);
  }
  // Kept out of the table because the two sides take different forms of the key. The message ID
  // comes first in the signed text: "msg_1.1767362400." and then the body.
  auto standard = computeSignature({.scheme = Scheme::standard}, stdSecret, {body, 1767362400, "msg_1"});
  ASSERT_TRUE(standard);
  EXPECT_EQ(*standard, base64Encode(opensslHMAC("sha256", stdKey, "msg_1.1767362400." + body)));
}
#endif

}  // namespace
}  // namespace zv::signature
