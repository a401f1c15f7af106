#include "api/client.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/auth.h"
#include "api/config.h"
#include "api/server_url.h"
#include "api/credentials.h"
#include "support/raw_local_server.h"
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

// Gives each test its own home folder and its own relay. Credentials are written below HOME, so
// pointing it at a temporary folder keeps the tests away from the real login of whoever runs them.
class ClientTest : public ::testing::Test {
 protected:
  // Both spellings of the proxy variable are given no value, so a proxy configured in the
  // surrounding shell cannot change the results.
  ClientTest() : home_("HOME", tmp_.path()), proxy_("HTTP_PROXY", std::nullopt), proxyLower_("http_proxy", std::nullopt) {}

  // Credentials for the relay's current tokens, saved to the file too.
  Credentials loggedIn() {
    // The record is returned as a copy that the test owns. Most tests pass its address to
    // NewAPIClient and later look at it to see what the client changed.
    auto tokens = relay_.issueTokens();
    // The values are positional: access token, refresh token, expiry, tenant, server URL, daemon.
    // Reordering the fields of Credentials would silently mix them up here, because they are all
    // strings.
    Credentials c{tokens.accessToken, tokens.refreshToken, tokens.expiresAt, "ten_7f3a", relay_.url(), "dmn_1"};
    // EXPECT is used because the ASSERT macros contain a plain return and do not compile in a
    // function that returns a value.
    EXPECT_TRUE(SaveCredentials(c));
    return c;
  }

  std::string credentialsFile() { return zv::test::readWholeFile(CredentialsPath()); }

  // Must stay declared before home_, whose initialiser reads its path. Members are destroyed in
  // reverse order, so HOME is released before the folder it points to goes away.
  zv::test::TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv proxy_;
  ScopedEnv proxyLower_;
  TestRelay relay_;
};

// ---- construction ----

TEST_F(ClientTest, UnauthenticatedClientUsesTheDefaultURLWhenEmpty) {
  // An empty URL selects the default server, while a non-empty one is taken unchanged, as the last
  // check shows.
  APIClient c = NewUnauthenticatedClient("");
  EXPECT_EQ(c.baseURL, DefaultServerURL);
  EXPECT_EQ(c.creds, nullptr);
  EXPECT_EQ(c.httpClient.timeout, std::chrono::seconds(30));
  EXPECT_EQ(NewUnauthenticatedClient("http://x:1").baseURL, "http://x:1");
}

TEST_F(ClientTest, NewAPIClientWithoutStoredLoginFails) {
  auto c = NewAPIClient(nullptr, userFile);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "not logged in; run 'zendrova login' first: open " + CredentialsPath() + ": no such file or directory");
  EXPECT_TRUE(c.error().isNotExist());
}

TEST_F(ClientTest, NewAPIClientLoadsTheStoredLogin) {
  Credentials stored = loggedIn();
  auto c = NewAPIClient(nullptr, userFile);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->baseURL, relay_.url());
  ASSERT_NE(c->creds, nullptr);
  EXPECT_EQ(*c->creds, stored);
  EXPECT_EQ(c->httpClient.timeout, std::chrono::seconds(30));

  // Moving the client keeps the record it owns.
  APIClient moved = std::move(*c);
  EXPECT_EQ(moved.creds->AccessToken, stored.AccessToken);
  EXPECT_TRUE(moved.Get("/v1/auth/me"));
}

TEST_F(ClientTest, NewAPIClientKeepsTheCallersRecordAndFallsBackToTheDefaultURL) {
  Credentials mine;
  auto c = NewAPIClient(&mine, userFile);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->creds, &mine);
  EXPECT_EQ(c->baseURL, DefaultServerURL);
}

TEST_F(ClientTest, SetAuthHeaderOnlyWithAToken) {
  Credentials creds;
  auto c = NewAPIClient(&creds, userFile);
  http::HttpRequest req;
  c->setAuthHeader(req);
  EXPECT_TRUE(req.headers.empty());
  creds.AccessToken = "tok";
  c->setAuthHeader(req);
  EXPECT_EQ(http::headerValue(req.headers, "authorization"), "Bearer tok");
  http::HttpRequest other;
  NewUnauthenticatedClient("http://x").setAuthHeader(other);
  EXPECT_TRUE(other.headers.empty());
}

// ---- Get ----

TEST_F(ClientTest, GetSendsTheTokenAndDecodesTheAnswer) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  json me;
  ASSERT_TRUE(c->Get("/v1/auth/me", me));
  EXPECT_EQ(me["data"]["email"], "dev@example.com");
  auto reqs = relay_.requestsTo("GET", "/v1/auth/me");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + creds.AccessToken);
}

TEST_F(ClientTest, GetAppendsThePathAsItIs) {
  Credentials creds = loggedIn();
  creds.ServerURL = relay_.url() + "/";
  auto c = NewAPIClient(&creds, userFile);
  relay_.scriptAlways("GET", "//v1/x", Answer::json(200, "{}"));
  EXPECT_TRUE(c->Get("/v1/x"));
  EXPECT_EQ(relay_.requests().back().target, "//v1/x");
}

TEST_F(ClientTest, GetWithoutDestinationDoesNotNeedABody) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.script("GET", "/v1/x", Answer::json(204, ""));
  relay_.script("GET", "/v1/x", Answer::json(302, "not json"));
  EXPECT_TRUE(c->Get("/v1/x"));
  EXPECT_TRUE(c->Get("/v1/x"));
}

TEST_F(ClientTest, GetIgnoresWhatFollowsTheFirstJSONValue) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.script("GET", "/v1/x", Answer::json(200, R"({"data":[1,2]} trailing {"x")"));
  json out;
  ASSERT_TRUE(c->Get("/v1/x", out));
  EXPECT_EQ(out["data"].size(), 2u);
}

TEST_F(ClientTest, GetReportsUndecodableAnswers) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.script("GET", "/v1/x", Answer::json(200, "<html>"));
  json out;
  auto r = c->Get("/v1/x", out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("decode response: "));

  relay_.script("GET", "/v1/x", Answer::json(200, R"({"data":"text"})"));
  auto typed = c->Get("/v1/x", [](const json& v) -> Result<void> {
    std::vector<std::string> list;
    return FieldReader(v, "listResponse").textList("data", list).finish();
  });
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "decode response: json: cannot unmarshal string into field listResponse.data of type []string");
}

TEST_F(ClientTest, ABodyThatBreaksOffIsADecodeFailure) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  Answer cut = Answer::json(200, R"({"data":[1,2,)");
  cut.cutShort = true;
  relay_.script("GET", "/v1/x", cut);
  json out;
  auto r = c->Get("/v1/x", out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("decode response: "));
  EXPECT_THAT(r.error().message(), HasSubstr("bytes remaining"));

  // A whole value that arrived before the break is enough.
  cut.body = R"({"data":[1]}   )";
  relay_.script("GET", "/v1/x", cut);
  ASSERT_TRUE(c->Get("/v1/x", out));
  EXPECT_EQ(out["data"][0], 1);

  // Without a destination nothing is read.
  relay_.script("GET", "/v1/x", cut);
  EXPECT_TRUE(c->Get("/v1/x"));
}

TEST_F(ClientTest, GetQuotesTheFirst4096BytesOfAnErrorAnswer) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  std::string big(10000, 'e');
  big.replace(0, 5, "start");
  relay_.script("GET", "/v1/x", Answer::json(500, big));
  auto r = c->Get("/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (500): " + big.substr(0, 4096));

  relay_.script("GET", "/v1/x", Answer::json(404, R"({"error":"not found"})"));
  EXPECT_EQ(c->Get("/v1/x").error().message(), R"(API error (404): {"error":"not found"})");
}

TEST_F(ClientTest, GetRefreshesOnceAfterA401AndRepeatsWithTheNewToken) {
  Credentials creds = loggedIn();
  const std::string oldAccess = creds.AccessToken;
  auto c = NewAPIClient(&creds, userFile);
  relay_.expireAccessToken();

  json me;
  auto r = c->Get("/v1/auth/me", me);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(me["data"]["id"], "usr_0001");

  auto tokens = relay_.currentTokens();
  EXPECT_NE(tokens.accessToken, oldAccess);
  // The caller's own record holds the new tokens, and so does the file.
  EXPECT_EQ(creds.AccessToken, tokens.accessToken);
  EXPECT_EQ(creds.RefreshToken, tokens.refreshToken);
  EXPECT_EQ(creds.ExpiresAt, tokens.expiresAt);
  EXPECT_EQ(creds.TenantID, "ten_7f3a");
  EXPECT_EQ(creds.DaemonID, "dmn_1");
  EXPECT_EQ(credentialsFile(), encodeCredentials(creds));

  auto gets = relay_.requestsTo("GET", "/v1/auth/me");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer " + oldAccess);
  EXPECT_EQ(gets[1].header("Authorization"), "Bearer " + tokens.accessToken);
  auto refreshes = relay_.requestsTo("POST", "/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_FALSE(refreshes[0].hasHeader("Authorization"));
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, GetFailsWithSessionExpiredWhenTheRefreshFails) {
  Credentials creds = loggedIn();
  const Credentials before = creds;
  const std::string fileBefore = credentialsFile();
  auto c = NewAPIClient(&creds, userFile);
  relay_.expireAccessToken();
  relay_.revokeRefreshToken();

  auto r = c->Get("/v1/auth/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session expired; please run 'zendrova login' again");
  EXPECT_EQ(creds, before);
  EXPECT_EQ(credentialsFile(), fileBefore);

  relay_.script("POST", "/v1/auth/refresh", Answer::json(500, "boom"));
  EXPECT_EQ(c->Get("/v1/auth/me").error().message(), "session expired; please run 'zendrova login' again");
}

TEST_F(ClientTest, GetGivesUpAfterASecond401) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.scriptAlways("GET", "/v1/auth/me", Answer::json(401, R"({"error":"unauthorized"})"));
  auto r = c->Get("/v1/auth/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session expired; please run 'zendrova login' again");
  EXPECT_EQ(relay_.requestsTo("GET", "/v1/auth/me").size(), 2u);
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/auth/refresh").size(), 1u);
  // The refresh itself worked and was kept.
  EXPECT_EQ(creds.AccessToken, relay_.currentTokens().accessToken);
}

TEST_F(ClientTest, TransportFailuresNameTheRequest) {
  Credentials creds = loggedIn();
  zv::test::ClosedPort closed;
  creds.ServerURL = closed.url();
  auto c = NewAPIClient(&creds, userFile);
  auto r = c->Get("/v1/auth/me");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("request failed: Get \"" + creds.ServerURL + "/v1/auth/me\": "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(creds.AccessToken)));
}

TEST_F(ClientTest, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  c->httpClient.timeout = std::chrono::milliseconds(400);
  relay_.script("GET", "/v1/auth/me", Answer::never());
  auto start = std::chrono::steady_clock::now();
  auto r = c->Get("/v1/auth/me");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("request failed: Get \""));
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
  EXPECT_LT(took, std::chrono::seconds(10));

  // The limit covers a slow body too.
  Answer slow = Answer::json(200, "{}");
  slow.delay = std::chrono::milliseconds(2000);
  relay_.script("GET", "/v1/auth/me", slow);
  EXPECT_THAT(c->Get("/v1/auth/me").error().message(), HasSubstr("timed out"));
}

TEST_F(ClientTest, ADelayWithinTheLimitIsFine) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  Answer slow = Answer::json(200, R"({"data":{}})");
  slow.delay = std::chrono::milliseconds(300);
  relay_.script("GET", "/v1/auth/me", slow);
  EXPECT_TRUE(c->Get("/v1/auth/me"));
}

TEST_F(ClientTest, ServerCertificatesAreVerified) {
  TestRelay secure(TestRelay::Options{.tls = true});
  Credentials creds = loggedIn();
  creds.ServerURL = secure.url();
  auto c = NewAPIClient(&creds, userFile);
  auto r = c->Get("/v1/auth/me");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("request failed: Get \"https://127.0.0.1:"));
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  EXPECT_TRUE(secure.requests().empty());
}

TEST_F(ClientTest, AnUnparsableURLFailsBeforeSending) {
  Credentials creds;
  creds.ServerURL = "http://exa mple.com:99999";
  auto c = NewAPIClient(&creds, userFile);
  auto r = c->Get("/v1/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("create request: parse \"http://exa mple.com:99999/v1/x\": "));

  c->baseURL = "ftp://127.0.0.1";
  EXPECT_EQ(c->Get("/v1/x").error().message(),
            "request failed: Get \"ftp://127.0.0.1/v1/x\": unsupported protocol scheme \"ftp\"");
}

// ---- redirects ----

TEST_F(ClientTest, RedirectsOnTheSameOriginKeepTheToken) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.script("GET", "/v1/old", Answer::redirect(301, "/v1/auth/me"));
  json me;
  ASSERT_TRUE(c->Get("/v1/old", me));
  EXPECT_EQ(me["data"]["role"], "owner");
  EXPECT_EQ(relay_.requestsTo("GET", "/v1/auth/me").at(0).header("Authorization"), "Bearer " + creds.AccessToken);
}

TEST_F(ClientTest, RedirectsToAnotherOriginDropTheToken) {
  TestRelay other;
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  other.scriptAlways("GET", "/landing", Answer::json(200, R"({"data":"elsewhere"})"));

  // Another port.
  relay_.script("GET", "/v1/x", Answer::redirect(302, other.url() + "/landing"));
  json out;
  ASSERT_TRUE(c->Get("/v1/x", out));
  EXPECT_EQ(out["data"], "elsewhere");
  // Another host name for the same server.
  relay_.script("GET", "/v1/x", Answer::redirect(307, "http://localhost:" + std::to_string(other.port()) + "/landing"));
  ASSERT_TRUE(c->Get("/v1/x", out));

  auto landed = other.requestsTo("GET", "/landing");
  ASSERT_EQ(landed.size(), 2u);
  for (const auto& r : landed) EXPECT_FALSE(r.hasHeader("Authorization"));
  EXPECT_EQ(relay_.requestsTo("GET", "/v1/x").at(0).header("Authorization"), "Bearer " + creds.AccessToken);
}

TEST_F(ClientTest, RedirectsStopAfterTen) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  relay_.scriptAlways("GET", "/v1/loop", Answer::redirect(302, "/v1/loop"));
  auto r = c->Get("/v1/loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request failed: Get \"" + relay_.url() + "/v1/loop\": stopped after 10 redirects");
  EXPECT_EQ(relay_.requestsTo("GET", "/v1/loop").size(), 11u);
}

TEST_F(ClientTest, A302AfterAPostContinuesAsAGetWithoutBody) {
  APIClient c = NewUnauthenticatedClient(relay_.url());
  // The two scripts show opposite rules: after a 302 the POST goes on as a GET, while a 307 keeps
  // both method and body.
  relay_.script("POST", "/v1/form", Answer::redirect(302, "/v1/done"));
  relay_.scriptAlways("GET", "/v1/done", Answer::json(200, "ok"));
  relay_.script("POST", "/v1/keep", Answer::redirect(307, "/v1/kept"));
  relay_.scriptAlways("POST", "/v1/kept", Answer::json(201, "kept"));

  auto r = c.PostRaw("/v1/form", ordered_json{{"a", 1}});
  ASSERT_TRUE(r);
  // The caller sees the status of the last answer, not the 302 in between.
  EXPECT_EQ(r->status, 200);
  auto done = relay_.requestsTo("GET", "/v1/done").at(0);
  EXPECT_EQ(done.body, "");
  // Content-Type describes a body, so it has to go together with it.
  EXPECT_FALSE(done.hasHeader("Content-Type"));

  auto kept = c.PostRaw("/v1/keep", ordered_json{{"a", 1}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 201);
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/kept").at(0).body, R"({"a":1})");
}

// ---- PostRaw ----

TEST_F(ClientTest, PostRawSendsCompactJSONWithoutTheToken) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  Answer teapot = Answer::json(418, "teapot");
  teapot.headers = {{"X-Extra", "1"}};
  relay_.script("POST", "/v1/thing", teapot);
  ordered_json body;
  body["b"] = "<&>";
  body["a"] = 2;
  auto r = c->PostRaw("/v1/thing", body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  EXPECT_EQ(r->header("x-extra"), "1");
  auto sent = relay_.requestsTo("POST", "/v1/thing").at(0);
  EXPECT_EQ(sent.body, R"({"b":"\u003c\u0026\u003e","a":2})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.hasHeader("Authorization"));
}

TEST_F(ClientTest, PostRawWithoutValueSendsNoBody) {
  APIClient c = NewUnauthenticatedClient(relay_.url());
  relay_.script("POST", "/v1/empty", Answer::json(200, "x"));
  // Leaving out the value differs from sending a JSON null: there is no body, and hence no
  // Content-Type.
  ASSERT_TRUE(c.PostRaw("/v1/empty"));
  auto sent = relay_.requestsTo("POST", "/v1/empty").at(0);
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.hasHeader("Content-Type"));
}

TEST_F(ClientTest, PostRawKeepsOnlyTheAskedPartOfTheBody) {
  APIClient c = NewUnauthenticatedClient(relay_.url());
  relay_.script("POST", "/v1/big", Answer::json(200, std::string(100000, 'x')));
  // The last argument limits how much of the answer is kept. Of 100000 bytes the first 10 remain,
  // and cutting the body off is not an error.
  auto r = c.PostRaw("/v1/big", std::nullopt, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(10, 'x'));
}

TEST_F(ClientTest, PostRawTransportFailure) {
  zv::test::ClosedPort closed;
  APIClient c = NewUnauthenticatedClient(closed.url());
  auto r = c.PostRaw("/v1/auth/login", ordered_json{{"a", 1}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("request failed: Post \"" + c.baseURL + "/v1/auth/login\": "));
}

// ---- RefreshToken ----

TEST_F(ClientTest, RefreshWithoutRefreshToken) {
  EXPECT_EQ(NewUnauthenticatedClient(relay_.url()).RefreshToken().error().message(), "no refresh token available");
  Credentials creds;
  creds.ServerURL = relay_.url();
  creds.AccessToken = "a";
  EXPECT_EQ(NewAPIClient(&creds, userFile)->RefreshToken().error().message(), "no refresh token available");
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(ClientTest, RefreshSendsTheRefreshTokenAndSaves) {
  Credentials creds = loggedIn();
  const std::string oldRefresh = creds.RefreshToken;
  auto c = NewAPIClient(&creds, userFile);
  ASSERT_TRUE(c->RefreshToken());
  auto sent = relay_.requestsTo("POST", "/v1/auth/refresh").at(0);
  EXPECT_EQ(sent.body, R"({"refresh_token":")" + oldRefresh + R"("})");
  EXPECT_EQ(creds.RefreshToken, relay_.currentTokens().refreshToken);
  EXPECT_EQ(credentialsFile(), encodeCredentials(creds));
}

// A refresh saves where the client was told to, and nowhere else.
TEST_F(ClientTest, RefreshSavesToTheClientsStoreOnly) {
  Credentials creds = loggedIn();
  const std::string fileBefore = credentialsFile();
  MemoryCredentialStore elsewhere;
  auto c = NewAPIClient(&creds, elsewhere);
  ASSERT_TRUE(c->RefreshToken());
  EXPECT_EQ(elsewhere.saves(), 1);
  EXPECT_EQ(elsewhere.stored(), creds);
  EXPECT_EQ(credentialsFile(), fileBefore) << "the login file was written";
}

TEST_F(ClientTest, RefreshKeepsWhatTheAnswerLeavesEmpty) {
  Credentials creds = loggedIn();
  Credentials before = creds;
  auto c = NewAPIClient(&creds, userFile);
  relay_.script("POST", "/v1/auth/refresh",
                Answer::json(200, R"({"data":{"access_token":"new-at","refresh_token":"","expires_at":""}})"));
  ASSERT_TRUE(c->RefreshToken());
  EXPECT_EQ(creds.AccessToken, "new-at");
  EXPECT_EQ(creds.RefreshToken, before.RefreshToken);
  EXPECT_EQ(creds.ExpiresAt, before.ExpiresAt);

  relay_.script("POST", "/v1/auth/refresh", Answer::json(200, R"({"data":{"refresh_token":"r2"}})"));
  ASSERT_TRUE(c->RefreshToken());
  EXPECT_EQ(creds.AccessToken, "");
  EXPECT_EQ(creds.RefreshToken, "r2");
  EXPECT_EQ(credentialsFile(), encodeCredentials(creds));
}

TEST_F(ClientTest, RefreshFailuresLeaveEverythingAsItWas) {
  Credentials creds = loggedIn();
  const Credentials before = creds;
  const std::string fileBefore = credentialsFile();
  auto c = NewAPIClient(&creds, userFile);

  relay_.script("POST", "/v1/auth/refresh", Answer::json(201, R"({"data":{"access_token":"x"}})"));
  EXPECT_EQ(c->RefreshToken().error().message(), "refresh failed with status 201");
  relay_.script("POST", "/v1/auth/refresh", Answer::json(200, "not json"));
  EXPECT_FALSE(c->RefreshToken());
  relay_.script("POST", "/v1/auth/refresh", Answer::json(200, R"({"data":{"access_token":5}})"));
  EXPECT_EQ(c->RefreshToken().error().message(),
            "json: cannot unmarshal number into field tokenResponse.data.access_token of type string");
  relay_.script("POST", "/v1/auth/refresh", Answer::json(200, R"({"data":[]})"));
  EXPECT_FALSE(c->RefreshToken());
  EXPECT_EQ(creds, before);
  EXPECT_EQ(credentialsFile(), fileBefore);
}

TEST_F(ClientTest, ARefreshWhoseSaveFailsHasUpdatedTheRecord) {
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  // A home folder that is a file: the credentials folder cannot be made.
  zv::test::writeWholeFile(tmp_.file("not-a-dir"), "");
  ScopedEnv home("HOME", tmp_.file("not-a-dir"));
  auto r = c->RefreshToken();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not a directory"));
  EXPECT_EQ(creds.AccessToken, relay_.currentTokens().accessToken);
}

// ---- proxies ----

TEST_F(ClientTest, AnUpperCaseHTTPProxyIsUsed) {
  ScopedEnv proxy("HTTP_PROXY", relay_.url());
  // Exemptions from the surrounding environment could otherwise switch the proxy off.
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  EXPECT_EQ(http::proxyForURL("http://relay.test/v1/x"), relay_.url());
  relay_.scriptAlways("GET", "/v1/through", Answer::json(200, R"({"data":1})"));
  APIClient c = NewUnauthenticatedClient("http://relay.test");
  ASSERT_TRUE(c.Get("/v1/through"));
  auto seen = relay_.requestsTo("GET", "/v1/through").at(0);
  // A request through a proxy names the full URL in its request line instead of just the path. The
  // host relay.test is never contacted itself; the relay answers in the role of the proxy.
  EXPECT_EQ(seen.target, "http://relay.test/v1/through");

  // An entry with a leading dot covers the hosts below that domain, so ".test" exempts relay.test.
  ScopedEnv exempt("NO_PROXY", "example.com,.test");
  EXPECT_EQ(http::proxyForURL("http://relay.test/v1/x"), "");
}

TEST_F(ClientTest, ProxiesFollowTheScheme) {
  // This variable has the same name as the namespace, but the calls below still compile: a name in
  // front of :: is looked up among namespaces and types only.
  ScopedEnv http("HTTP_PROXY", std::nullopt);
  ScopedEnv httpLower("http_proxy", "http://lower:3128");
  ScopedEnv https("HTTPS_PROXY", std::nullopt);
  ScopedEnv httpsLower("https_proxy", "http://secure:3128");
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  // The entry carries a port, so it applies only to that port. The https address uses 443 by
  // default and is exempt; the http address uses 80 and still goes through its proxy.
  ScopedEnv noProxyLower("no_proxy", "internal.example:443");
  EXPECT_EQ(http::proxyForURL("http://api.example/x"), "http://lower:3128");
  EXPECT_EQ(http::proxyForURL("https://api.example/x"), "http://secure:3128");
  EXPECT_EQ(http::proxyForURL("https://internal.example/x"), "");
  EXPECT_EQ(http::proxyForURL("http://internal.example/x"), "http://lower:3128");
  {
    // With both spellings set, the upper-case one wins over the lower-case value from above.
    ScopedEnv upper("HTTPS_PROXY", "http://upper:1");
    EXPECT_EQ(http::proxyForURL("https://api.example/x"), "http://upper:1");
  }
}

TEST_F(ClientTest, LoopbackNeverGoesThroughAProxy) {
  zv::test::ClosedPort closed;
  ScopedEnv proxy("HTTP_PROXY", closed.url());
  for (const char* url : {"http://127.0.0.1:1/", "http://localhost/", "http://[::1]:80/", "http://127.9.9.9/"}) {
    EXPECT_EQ(http::proxyForURL(url), "") << url;
  }
  Credentials creds = loggedIn();
  auto c = NewAPIClient(&creds, userFile);
  EXPECT_TRUE(c->Get("/v1/auth/me"));
}

}  // namespace
}  // namespace zv::api
