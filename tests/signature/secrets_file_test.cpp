// The secrets file: its round trip, its permissions, and lookups by the
// endpoint's slug or ID.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform/platform.h"
#include "signature/secrets_file.h"
#include "support/run_binary.h"

namespace zv::signature {
namespace {

// Fills a `Secrets` in memory, passes it through the JSON encoding or a real file, and does its
// lookups mostly on what comes back, so a field lost on the way shows up as a failed lookup.
// `find` goes by the stored endpoint, while `forDelivery` takes a delivery's name and ID and
// `named` takes one word that may be an ID or a name. The file tests work in a temporary
// directory.
TEST(SecretsFile, RoundTripKeepsEverySetting) {
  Secrets s;
  s.set({"stripe", {.scheme = Scheme::stripe}, "whsec_a"});
  s.set({"ep_123", {.scheme = Scheme::hmac, .header = "X-Sig", .algorithm = Algorithm::sha1,
                    .encoding = Encoding::base64, .prefix = "sha1="}, "h"});
  s.set({"stripe", {.scheme = Scheme::stripe}, "whsec_b"});  // replaces
  auto back = decodeSecrets(encodeSecrets(s));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->find("stripe")->secret, "whsec_b");
  EXPECT_EQ(back->find("ep_123")->config, s.find("ep_123")->config);
  // The endpoint was stored under its ID, so the delivery's ID finds it although the name is
  // unknown.
  EXPECT_EQ(back->forDelivery("other-name", "ep_123")->endpoint, "ep_123");
  EXPECT_EQ(back->forDelivery("stripe", "")->endpoint, "stripe");
  // These entries were set without an ID or a name, and an empty lookup must not match those
  // blanks.
  EXPECT_EQ(back->forDelivery("", ""), nullptr);
  EXPECT_TRUE(s.remove("stripe"));
  // The second removal finds nothing and says so.
  EXPECT_FALSE(s.remove("stripe"));
}

TEST(SecretsFile, DeliveriesFindTheirEndpointByTheAccountsIDOrName) {
  Secrets s;
  // After the secret come the account's ID and display name, which need not resemble the slug.
  s.set({"stripe", {.scheme = Scheme::stripe}, "whsec_a", "ep_0a1b", "Stripe events"});
  s.set({"github", {.scheme = Scheme::github}, "g"});
  auto back = decodeSecrets(encodeSecrets(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("stripe")->id, "ep_0a1b");
  EXPECT_EQ(back->find("stripe")->name, "Stripe events");
  EXPECT_EQ(back->forDelivery("Stripe events", "ep_0a1b")->endpoint, "stripe");
  EXPECT_EQ(back->forDelivery("Renamed since", "ep_0a1b")->endpoint, "stripe");  // the ID holds
  // An ID that matches no entry is no obstacle: the name is then compared with the slug.
  EXPECT_EQ(back->forDelivery("github", "ep_other")->endpoint, "github");
  // Matching is exact: "Stripe" is neither the slug "stripe" nor the name "Stripe events".
  EXPECT_EQ(back->forDelivery("Stripe", "ep_other"), nullptr);
  EXPECT_EQ(back->named("ep_0a1b")->endpoint, "stripe");
  EXPECT_EQ(back->named("Stripe events")->endpoint, "stripe");
  EXPECT_EQ(back->named("nothing"), nullptr);
}

TEST(SecretsFile, MissingFileIsEmptyAndSavedFileIsOwnersAlone) {
  test::TempDir dir;
  // The test does not create `zv` itself, so loading starts from nothing and saving has to make
  // the directory.
  const std::string path = secretsPath(dir.file("zv"));
  auto none = loadSecrets(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  Secrets s;
  s.set({"orders", {.scheme = Scheme::github}, "topsecret"});
  ASSERT_TRUE(saveSecrets(path, s));
#ifndef _WIN32
  namespace fs = std::filesystem;
  // The mask leaves the nine permission bits, which must equal 0600 for the file and 0700 for its
  // directory.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.file("zv")).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto back = loadSecrets(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("orders")->secret, "topsecret");
}

TEST(SecretsFile, DamagedFileIsAnErrorNamingIt) {
  test::TempDir dir;
  const std::string path = dir.file("secrets.json");
  // The JSON is well formed, so loading gets as far as the scheme's name before it fails.
  ASSERT_TRUE(platform::writeFile(path, R"({"endpoints":[{"endpoint":"x","scheme":"nope","secret":"s"}]})", 0600));
  auto r = loadSecrets(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown scheme"), std::string::npos);
  // The error never repeats the file's contents, which hold secrets.
  EXPECT_EQ(r.error().message().find("\"s\""), std::string::npos);
}

}  // namespace
}  // namespace zv::signature
