#include "api/auth.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/platform/platform.h"
#include "api/client.h"
#include "api/credentials.h"
#include "support/run_binary.h"
#include "support/test_relay.h"

namespace zv::api {
namespace {

// The login file under the test's home folder.
FileCredentialStore userFile;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zv::test::Answer;
using zv::test::ScopedEnv;
using zv::test::TestRelay;

// ---- extractTenantIDFromJWT ----

TEST(ExtractTenantID, ReadsTheTidClaim) {
  // Only the middle of the three dot-separated parts matters for the value: the second row has an
  // empty header and signature and still gives its tenant. The padding row adds the single "="
  // that 11 bytes take in padded Base64, so even correct padding is refused. The refused rows give
  // an empty string, not an error.
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"h." + base64URLEncode(R"({"tid":"ten_1","sub":"u"})") + ".s", "ten_1"},
      {"." + base64URLEncode(R"({"tid":"t"})") + ".", "t"},
      {"h." + base64URLEncode(R"({"sub":"u"})") + ".s", ""},                 // no tid
      {"h." + base64URLEncode(R"({"tid":7})") + ".s", ""},                   // not a string
      {"h." + base64URLEncode(R"({"tid":null})") + ".s", ""},                // null
      {"h." + base64URLEncode(R"(["tid"])") + ".s", ""},                     // not an object
      {"h." + base64URLEncode("not json") + ".s", ""},                       // not JSON
      {"h." + base64URLEncode(R"({"tid":"x"})") + "=.s", ""},                // padding
      {"h." + base64Encode(R"({"tid":"x>?"})") + ".s", ""},         // standard alphabet
      {"h." + base64URLEncode(R"({"tid":"x"})"), ""},                        // two parts
      {"h." + base64URLEncode(R"({"tid":"x"})") + ".s.extra", ""},           // four parts
      {"", ""},
      {"..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTenantIDFromJWT(c.token), c.want) << c.token;
}

// ---- Login ----

class LoginTest : public ::testing::Test {
 protected:
  // HTTP_PROXY gets no value, so that a proxy set on the developer's machine does not come between
  // the client and the relay.
  LoginTest() : home_(zv::test::homeVariable(), tmp_.path()), proxy_("HTTP_PROXY", std::nullopt) {}

  Result<Credentials> login(std::string_view email = "dev@example.com", std::string_view password = "correct horse") {
    return Login(relay_.url(), email, password, userFile);
  }
  std::string file() { return zv::test::readWholeFile(CredentialsPath()); }

  // Must stay ahead of `home_`: members are initialised in declaration order, and `home_` takes
  // its value from this directory's path.
  zv::test::TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv proxy_;
  TestRelay relay_;
};

TEST_F(LoginTest, StoresTheTokensTenantAndServer) {
  auto creds = login();
  ASSERT_TRUE(creds) << creds.error().message();
  auto tokens = relay_.currentTokens();
  EXPECT_EQ(creds->AccessToken, tokens.accessToken);
  EXPECT_EQ(creds->RefreshToken, tokens.refreshToken);
  EXPECT_EQ(creds->ExpiresAt, tokens.expiresAt);
  EXPECT_EQ(creds->TenantID, "ten_7f3a");
  EXPECT_EQ(creds->ServerURL, relay_.url());
  EXPECT_EQ(creds->DaemonID, "");
  // The exact text is pinned: two-space indentation, this field order, no line feed at the end,
  // and no "daemon_id" key while the ID is empty.
  EXPECT_EQ(file(), "{\n  \"access_token\": \"" + tokens.accessToken + "\",\n  \"refresh_token\": \"" +
                        tokens.refreshToken + "\",\n  \"expires_at\": \"" + tokens.expiresAt +
                        "\",\n  \"tenant_id\": \"ten_7f3a\",\n  \"server_url\": \"" + relay_.url() + "\"\n}");
  // 0600 lets the owner alone read and write the file; the test is skipped where permission bits
  // do not exist.
  if (zv::test::hasPermissionBits()) {
    EXPECT_EQ(zv::test::fileMode(CredentialsPath()), 0600u);
  }

  // Comparing the whole body also fixes the key order, email before password. No Authorization
  // header may go out, since a login has no token yet.
  auto sent = relay_.requestsTo("POST", "/v1/auth/login").at(0);
  EXPECT_EQ(sent.body, R"({"email":"dev@example.com","password":"correct horse"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.hasHeader("Authorization"));
}

TEST_F(LoginTest, CarriesTheStoredDaemonIDOver) {
  // The ID is carried over even though the stored server differs from the one logged in to; the
  // other old values are replaced.
  ASSERT_TRUE(SaveCredentials(Credentials{"old", "old", "", "t", "http://old", "dmn_42"}));
  auto creds = login();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->DaemonID, "dmn_42");
  EXPECT_EQ(creds->ServerURL, relay_.url());
  EXPECT_THAT(file(), HasSubstr("\"daemon_id\": \"dmn_42\"\n}"));

  // An unreadable previous file gives no daemon ID.
  zv::test::writeWholeFile(CredentialsPath(), "{broken");
  // The broken file must not make the login itself fail, and it is overwritten with a readable
  // one.
  creds = login();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->DaemonID, "");
  EXPECT_THAT(file(), Not(HasSubstr("daemon_id")));
}

TEST_F(LoginTest, WrongPassword) {
  ASSERT_TRUE(SaveCredentials(Credentials{"a", "r", "e", "t", "s", ""}));
  // Comparing the file before and after shows that a refused login leaves the earlier credentials
  // byte for byte as they were.
  const std::string before = file();
  auto r = login("dev@example.com", "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid email or password");
  EXPECT_EQ(file(), before);
}

TEST_F(LoginTest, ErrorStatusesQuoteTheAnswer) {
  relay_.script("POST", "/v1/auth/login", Answer::json(503, "down for maintenance"));
  EXPECT_EQ(login().error().message(), "login failed (503): down for maintenance");
  std::string big(20000, 'b');
  relay_.script("POST", "/v1/auth/login", Answer::json(400, big));
  // The quoted answer is cut at 8192 bytes, so 11808 of the 20000 are missing from the message.
  EXPECT_EQ(login().error().message(), "login failed (400): " + big.substr(0, 8192));
  EXPECT_FALSE(zv::platform::fileExists(CredentialsPath()));
}

TEST_F(LoginTest, UnparsableAnswers) {
  // These arrive with status 200, so the failure comes from the content: no JSON, wrong types at
  // three levels, text after the document, and an empty body.
  const char* bodies[] = {
      "not json", R"({"data":"text"})", R"({"data":{"access_token":1}})", R"([1])", R"({"data":{}} extra)", "",
  };
  for (const char* body : bodies) {
    relay_.script("POST", "/v1/auth/login", Answer::json(200, body));
    auto r = login();
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().message(), StartsWith("parse login response: ")) << body;
  }
  EXPECT_FALSE(zv::platform::fileExists(CredentialsPath()));
}

TEST_F(LoginTest, AnAnswerLargerThan8192BytesIsCut) {
  std::string padding(9000, 'p');
  // The padding comes last, so the cut falls inside it: the tokens arrive whole, but the document
  // is left unfinished and must be refused rather than used in part.
  std::string body = R"({"data":{"access_token":"a.b.c","refresh_token":"r","expires_at":"e"},"pad":")" + padding + "\"}";
  relay_.script("POST", "/v1/auth/login", Answer::json(200, body));
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("parse login response: "));

  // Just under the limit is fine.
  body = R"({"data":{"access_token":"a.b.c","refresh_token":"r","expires_at":"e"},"pad":")";
  // The 2 stands for the closing quote and brace. The text so far has 77 bytes, so 8113 padding
  // characters bring the total to exactly 8192, the largest answer that is read whole.
  body += std::string(8192 - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 8192u);
  relay_.script("POST", "/v1/auth/login", Answer::json(200, body));
  EXPECT_TRUE(login());
}

TEST_F(LoginTest, WhatArrivedBeforeABrokenBodyIsUsed) {
  Answer cut = Answer::json(200, R"({"data":{"access_token":"a.b.c","refresh_token":"r","expires_at":"e"}})");
  // The transfer ends in an error after the body has been sent. As the JSON is complete, the login
  // still succeeds.
  cut.cutShort = true;
  relay_.script("POST", "/v1/auth/login", cut);
  auto r = login();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AccessToken, "a.b.c");

  // With half a document the same broken transfer shows up as a parse error, not as a failed
  // request.
  cut.body = R"({"data":{"access_token":)";
  relay_.script("POST", "/v1/auth/login", cut);
  EXPECT_THAT(login().error().message(), StartsWith("parse login response: "));
}

TEST_F(LoginTest, AnEmptyAccessTokenIsRefused) {
  relay_.script("POST", "/v1/auth/login", Answer::json(200, R"({"data":{"refresh_token":"r"}})"));
  EXPECT_EQ(login().error().message(), "login failed: empty access token in response");
  // A bare null is valid JSON that leaves the fields empty, so it ends in this message and not in
  // a parse error, unlike an empty body.
  relay_.script("POST", "/v1/auth/login", Answer::json(200, "null"));
  EXPECT_EQ(login().error().message(), "login failed: empty access token in response");
}

TEST_F(LoginTest, AnUnreadableTokenGivesAnEmptyTenant) {
  // The token has no dots, so no tenant can be read from it; that alone does not fail the login.
  // An empty refresh token or tenant is still written as "", whereas an empty daemon ID is left
  // out.
  relay_.script("POST", "/v1/auth/login",
                Answer::json(200, R"({"data":{"access_token":"opaque-token","refresh_token":"","expires_at":""}})"));
  auto creds = login();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->TenantID, "");
  EXPECT_EQ(creds->RefreshToken, "");
  EXPECT_EQ(file(), "{\n  \"access_token\": \"opaque-token\",\n  \"refresh_token\": \"\",\n  \"expires_at\": \"\",\n"
                    "  \"tenant_id\": \"\",\n  \"server_url\": \"" +
                        relay_.url() + "\"\n}");
}

TEST_F(LoginTest, TransportFailure) {
  relay_.script("POST", "/v1/auth/login", Answer::dropConnection());
  auto r = login();
  ASSERT_FALSE(r);
  // Only the start is compared, because the reason after the address comes from the failed
  // connection and can vary.
  EXPECT_THAT(r.error().message(),
              StartsWith("login request failed: request failed: Post \"" + relay_.url() + "/v1/auth/login\": "));
}

TEST_F(LoginTest, TheSaveFailing) {
  // With a regular file in place of the home directory, no directory can be created beneath it, so
  // the save fails after the relay has already answered. The local variable `home` overrides the
  // fixture's setting.
  zv::test::writeWholeFile(tmp_.file("file"), "");
  ScopedEnv home(zv::test::homeVariable(), tmp_.file("file"));
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to save credentials: mkdir "));
  // No token in the message.
  EXPECT_THAT(r.error().message(), Not(HasSubstr(relay_.currentTokens().accessToken)));
}

}  // namespace
}  // namespace zv::api
