/*
 * Drives InspectApi without a network: a test fills source_ with records, hands handle() a
 * hand-built request and checks the response it gets back. Records are numbered from 1 in the
 * order they are added, which is why the targets name row 1. A replay goes from the API through
 * the source to the sender lambda of the fixture, which logs the record in sent_ and answers 202,
 * so sent_ shows what would have reached the local server. Requests differ in what they carry as
 * proof: the cookie, a bearer token, an origin, or nothing.
 */
#include "inspect/inspect_api.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "inspect/memory_delivery_source.h"

namespace zv::inspect {
namespace {

// The request helpers below spell this port out in their host and origin strings, so a change here
// must be made there too, or the host check answers 403.
constexpr unsigned short kPort = 4040;
// The wrong secrets in the tests are 64 other characters, one character fewer or one more, so both
// the content and the length of a secret are put to the test.
const std::string kToken(64, 'a');
constexpr std::string_view kHostile = "<script>alert(1)</script><img src=x onerror=alert(2)>";

// Builds a finished delivery with one plain header and one secret header, in that order; the
// redaction test relies on the secret one being at index 1.
DeliveryRecord sample(std::string path, int status, std::string body = "{}") {
  DeliveryRecord r;
  // Both ids must be built before `path` is moved into the record further down.
  r.deliveryId = "dlv_" + path;
  r.eventId = "evt_" + path;
  r.endpoint = "shop";
  r.method = "POST";
  r.path = std::move(path);
  r.targetUrl = "http://127.0.0.1:3000";
  r.requestHeaders = {{"Content-Type", "application/json"}, {"Stripe-Signature", "t=1,v1=abc"}};
  r.requestBody = std::move(body);
  // Measured on the record's own copy, because `body` has been moved from by now. It equals the
  // stored length, so the record counts as whole until a test raises the size itself.
  r.requestBodySize = static_cast<std::int64_t>(r.requestBody.size());
  r.status = status;
  return r;
}

// Members are built from top to bottom: api_ works on source_, so source_ has to stand above it.
// Both lambdas capture just `this` and touch sent_ and cleared_ when a request makes them run,
// after the fixture is complete.
class InspectApiTest : public ::testing::Test {
 protected:
  InspectApiTest()
      : source_([this](DeliveryRecord& r) {
          // The copy is taken before the status changes, so sent_ holds the record as it was
          // handed to the sender. 202 is used by no sample, which lets a test tell a replay's
          // answer from the original's.
          sent_.push_back(r);
          r.status = 202;
        }),
        api_(source_, GuardConfig{kPort, kToken, {}}, nullptr, [this] { cleared_++; }) {}

  // Reduces the three possible outcomes to one response. Deferred work runs right here on the
  // test's thread, so its effects are visible when this returns; of an event stream just the head
  // is given back.
  ApiResponse call(ApiRequest req) {
    auto outcome = api_.handle(req);
    if (auto* deferred = std::get_if<DeferredResponse>(&outcome)) return deferred->run();
    if (auto* stream = std::get_if<OpenEventStream>(&outcome)) return stream->head;
    return std::get<ApiResponse>(outcome);
  }
  // The inspector's cookie comes second, after an unrelated one, so these requests also show that
  // it is found among several.
  static std::string cookie() { return "theme=dark; zv_inspector=" + kToken; }
  // A request of the page itself: its cookie, no origin on a GET.
  static ApiRequest get(std::string target) {
    // The fields go by position: method, target, host, origin, authorization, cookie, body. The
    // two empty braces therefore mean no origin and no authorization.
    return {"GET", std::move(target), "127.0.0.1:4040", {}, {}, cookie(), ""};
  }
  // A request without any credential, as another local account sends it.
  static ApiRequest anonymous(std::string method, std::string target) {
    return {std::move(method), std::move(target), "127.0.0.1:4040", {}, {}, {}, ""};
  }
  // Host and origin name the same address. A change made with the cookie needs that: the table
  // below expects 403 when the origin is absent, foreign or on another port.
  static ApiRequest change(std::string method, std::string target, std::string body = "") {
    return {std::move(method), std::move(target), "localhost:4040", "http://localhost:4040", {}, cookie(), std::move(body)};
  }
  static json body(const ApiResponse& res) { return json::parse(res.body); }

  std::vector<DeliveryRecord> sent_;
  MemoryDeliverySource source_;
  InspectApi api_;
  int cleared_ = 0;
};

// One record is stored, so row 1 exists and row 99 does not.
TEST_F(InspectApiTest, RefusesRequestsThatFailTheChecks) {
  source_.add(sample("/a", 200));
  struct Case {
    std::string name;
    ApiRequest request;
    int status;
  };
  // Takes the request by value, lets `edit` alter that copy and returns it, so a table entry can
  // state just its difference from a good request.
  auto with = [](ApiRequest r, auto edit) {
    edit(r);
    return r;
  };
  // The expected code tells which check answered: 403 for the host or the origin, 401 for the
  // credential, and 400, 404 or 405 once those have passed. Hence an unknown path without a
  // credential gives 401 and not 404, which keeps a stranger from learning which paths exist.
  const std::vector<Case> cases = {
      {"page on 127.0.0.1", get("/"), 200},
      {"page on localhost", with(get("/"), [](auto& r) { r.host = "LocalHost:4040"; }), 200},
      {"page on [::1]", with(get("/"), [](auto& r) { r.host = "[::1]:4040"; }), 200},
      {"rebinding host name", with(get("/api/deliveries"), [](auto& r) { r.host = "evil.example:4040"; }), 403},
      {"loopback on another port", with(get("/api/deliveries"), [](auto& r) { r.host = "127.0.0.1:4041"; }), 403},
      {"host without port", with(get("/api/deliveries"), [](auto& r) { r.host = "localhost"; }), 403},
      {"no host", with(get("/api/deliveries"), [](auto& r) { r.host.reset(); }), 403},
      {"host with a suffix", with(get("/"), [](auto& r) { r.host = "localhost.evil.example:4040"; }), 403},
      {"list without a credential", anonymous("GET", "/api/deliveries"), 401},
      {"detail without a credential", anonymous("GET", "/api/deliveries/1"), 401},
      {"status without a credential", anonymous("GET", "/api/status"), 401},
      {"stream without a credential", anonymous("GET", "/api/events"), 401},
      {"replay without a credential", anonymous("POST", "/api/deliveries/1/replay"), 401},
      {"clear without a credential", anonymous("DELETE", "/api/deliveries"), 401},
      {"any other path without a credential", anonymous("GET", "/index.html/x"), 401},
      {"list with a wrong cookie",
       with(get("/api/deliveries"), [](auto& r) { r.cookie = "zv_inspector=" + std::string(64, 'b'); }), 401},
      {"list with a cut cookie",
       with(get("/api/deliveries"), [](auto& r) { r.cookie = "zv_inspector=" + kToken.substr(1); }), 401},
      {"list with an empty cookie", with(get("/api/deliveries"), [](auto& r) { r.cookie = "zv_inspector="; }), 401},
      {"secret under another cookie name",
       with(get("/api/deliveries"), [](auto& r) { r.cookie = "other=" + kToken; }), 401},
      {"list with the bearer token",
       with(anonymous("GET", "/api/deliveries"), [](auto& r) { r.authorization = "Bearer " + kToken; }), 200},
      {"list with a wrong bearer token",
       with(anonymous("GET", "/api/deliveries"), [](auto& r) { r.authorization = "Bearer " + kToken + "0"; }), 401},
      {"basic is not bearer",
       with(anonymous("GET", "/api/deliveries"), [](auto& r) { r.authorization = "Basic " + kToken; }), 401},
      {"status with the cookie", get("/api/status"), 200},
      {"replay allowed", change("POST", "/api/deliveries/1/replay"), 200},
      {"replay from another origin",
       with(change("POST", "/api/deliveries/1/replay"), [](auto& r) { r.origin = "http://evil.example"; }), 403},
      {"replay from another port",
       with(change("POST", "/api/deliveries/1/replay"), [](auto& r) { r.origin = "http://localhost:4041"; }), 403},
      {"replay with a null origin",
       with(change("POST", "/api/deliveries/1/replay"), [](auto& r) { r.origin = "null"; }), 403},
      {"replay with the cookie and no origin",
       with(change("POST", "/api/deliveries/1/replay"), [](auto& r) { r.origin.reset(); }), 403},
      {"bearer replay from another origin", with(anonymous("POST", "/api/deliveries/1/replay"), [](auto& r) {
         // The token is the right one, so the foreign origin alone must cause the 403: a bearer
         // token does not lift the origin check.
         r.authorization = "Bearer " + kToken;
         r.origin = "http://evil.example";
       }), 403},
      {"put is not a method here", change("PUT", "/api/deliveries"), 405},
      {"get on replay", get("/api/deliveries/1/replay"), 405},
      {"deliver now of a row that is not held", change("POST", "/api/deliveries/1/deliver-now"), 404},
      {"deliver now without a credential", anonymous("POST", "/api/deliveries/1/deliver-now"), 401},
      {"get on deliver now", get("/api/deliveries/1/deliver-now"), 405},
      {"unknown row", get("/api/deliveries/99"), 404},
      {"not a row number", get("/api/deliveries/abc"), 404},
      {"unknown path", get("/etc/passwd"), 404},
      {"bad status class", get("/api/deliveries?status=6xx"), 400},
  };
  for (const auto& c : cases) {
    const ApiResponse res = call(c.request);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // Refusals are held to the same headers as answers. Without an allow-origin header a browser
    // keeps the response from scripts of other origins.
    EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << c.name;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_TRUE(res.header("Content-Security-Policy")->starts_with("default-src 'none'")) << c.name;
  }
  // Just one replay entry in the table expects 200. Adding another allowed replay there means
  // raising this count.
  EXPECT_EQ(sent_.size(), 1u) << "only the allowed replay reaches the local server";
}

// A caller without the secret may learn the command that opens the page, but neither the secret
// nor the stored path.
TEST_F(InspectApiTest, WithoutTheSecretNothingButHowToOpenThePage) {
  source_.add(sample("/secret-path", 200, "card=4242"));
  // The wrong secret is as long as the right one, so it cannot be turned down for its length
  // alone.
  for (const std::string& target :
       std::vector<std::string>{"/", "/index.html", "/?secret=" + std::string(64, 'b'), "/?secret=", "/?x=1"}) {
    const ApiResponse res = call(anonymous("GET", target));
    EXPECT_TRUE(res.status == 200 || res.status == 403) << target;
    EXPECT_NE(res.body.find("zendrova inspect --open"), std::string::npos) << target;
    EXPECT_EQ(res.body.find(kToken), std::string::npos) << target;
    EXPECT_EQ(res.body.find("secret-path"), std::string::npos) << target;
    EXPECT_EQ(res.body.find("<script"), std::string::npos) << target;
    // A cookie here would give the browser a credential in return for a missing or wrong secret.
    EXPECT_FALSE(res.header("Set-Cookie")) << target;
  }
}

// The 303 makes the browser go on with a GET of "/", so the secret moves from the address into the
// cookie and the visible address no longer holds it. HttpOnly hides the cookie from scripts, and
// SameSite=Strict keeps it off requests that other sites start.
TEST_F(InspectApiTest, TheOpeningAddressSetsTheCookieAndLeavesTheAddressBar) {
  const ApiResponse res = call(anonymous("GET", "/?secret=" + kToken));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/");
  EXPECT_EQ(res.header("Set-Cookie"), "zv_inspector=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(res.body.find(kToken), std::string::npos);
}

TEST_F(InspectApiTest, HostileBodyComesBackAsJSONText) {
  source_.add(sample("/<b>x</b>", 200, std::string(kHostile)));
  const ApiResponse list = call(get("/api/deliveries"));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.body.find('<'), std::string::npos) << "angle brackets are escaped even inside JSON strings";
  // Parsing gives the brackets back, so the path is escaped on its way out and not altered or
  // stripped.
  EXPECT_EQ(body(list)["deliveries"][0]["path"], "/<b>x</b>");

  const ApiResponse detail = call(get("/api/deliveries/1"));
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body.find('<'), std::string::npos);
  // The body travels as base64, whose alphabet has no angle brackets, and decodes to the very
  // bytes that were stored.
  EXPECT_EQ(base64Decode(body(detail)["request_body_base64"].get<std::string>()).value(), kHostile);
}

TEST_F(InspectApiTest, PageCarriesANoncedPolicyAndNoSecret) {
  const ApiResponse a = call(get("/"));
  const ApiResponse b = call(get("/"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  const std::string policy = *a.header("Content-Security-Policy");
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  // 7 is the length of 'nonce- with its opening quote, so `at` points at the first character of
  // the nonce. The next line then cuts up to the closing quote: from 'nonce-abc' it takes abc.
  const auto at = policy.find("'nonce-") + 7;
  const std::string nonce = policy.substr(at, policy.find('\'', at) - at);
  EXPECT_NE(a.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(a.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(a.body.find(kToken), std::string::npos) << "the page itself never holds the secret";
  EXPECT_EQ(a.body.find("{{"), std::string::npos);
  // A nonce that repeated could be known in advance, and injected markup could then carry it and
  // run.
  EXPECT_NE(*a.header("Content-Security-Policy"), *b.header("Content-Security-Policy")) << "a fresh nonce each time";
}

// The four records get the ids 1 to 4 in the order added, and the list gives the newest first.
TEST_F(InspectApiTest, ListFiltersAndPages) {
  source_.add(sample("/orders", 200, "order paid"));
  source_.add(sample("/orders", 500));
  source_.add(sample("/refunds", 404));
  source_.add(sample("/refunds", 0));
  struct Case {
    std::string query;
    std::vector<int> ids;
  };
  // 5xx matches the 500 of row 2, while `failed` matches status 0, a delivery without any answer,
  // in row 4. REF finds /refunds whatever the case, and `q` finds "paid" in the body of row 1.
  // `before` excludes its own id, so before=3 starts at 2.
  const std::vector<Case> cases = {
      {"", {4, 3, 2, 1}},      {"?status=5xx", {2}},     {"?status=failed", {4}},
      {"?path=REF", {4, 3}},   {"?q=paid", {1}},         {"?limit=2", {4, 3}},
      {"?limit=2&before=3", {2, 1}}, {"?endpoint=other", {}}, {"?method=post&status=4xx", {3}},
  };
  for (const auto& c : cases) {
    const ApiResponse res = call(get("/api/deliveries" + c.query));
    ASSERT_EQ(res.status, 200) << c.query;
    const json list = body(res);
    std::vector<int> ids;
    for (const auto& d : list["deliveries"]) ids.push_back(d["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // The cursor is the last id on the page: limit=2 shows 4 and 3 and returns 3, and asking with
  // before=3 then shows 2 and 1, with no row repeated or skipped.
  EXPECT_EQ(body(call(get("/api/deliveries?limit=2")))["next_before"], 3);
}

TEST_F(InspectApiTest, DetailRedactsSecretsAndReplayKeepsThem) {
  source_.add(sample("/a", 200, "original"));
  const json detail = body(call(get("/api/deliveries/1")));
  EXPECT_EQ(detail["request_headers"][1], json::array({"Stripe-Signature", "[redacted]"}));

  ordered_json edit;
  edit["method"] = "PUT";
  edit["path"] = "/b?x=1";
  // The signature goes back as the page received it, hidden. The replay must put the stored value
  // in its place, or the local server would get the literal placeholder.
  edit["headers"] = ordered_json::array({ordered_json::array({"Stripe-Signature", "[redacted]"}),
                                         ordered_json::array({"X-Extra", "yes"})});
  edit["body_base64"] = base64Encode("edited");
  const ApiResponse res = call(change("POST", "/api/deliveries/1/replay", toJSON(edit)));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].method, "PUT");
  EXPECT_EQ(sent_[0].path, "/b?x=1");
  EXPECT_EQ(sent_[0].requestBody, "edited");
  // Content-Type is gone: an edited header list replaces the stored one and is not merged into it.
  EXPECT_EQ(sent_[0].requestHeaders, (HeaderList{{"Stripe-Signature", "t=1,v1=abc"}, {"X-Extra", "yes"}}));
  EXPECT_EQ(body(res)["replay_of"], 1);
  EXPECT_EQ(body(res)["status"], 202);
}

TEST_F(InspectApiTest, ReplayRejectsMalformedEdits) {
  source_.add(sample("/a", 200));
  // The doubled backslashes leave JSON escapes in the text, so the parsed header value holds a
  // real CR LF, which would start a second header line if it were sent.
  for (const std::string bad : {"[]", "{\"method\": \"GE T\"}", "{\"path\": \"no-slash\"}",
                                "{\"headers\": [[\"X-A\", \"1\\r\\nX-B: 2\"]]}", "{\"body_base64\": \"!!\"}",
                                "{\"headers\": 5}", "not json"}) {
    EXPECT_EQ(call(change("POST", "/api/deliveries/1/replay", bad)).status, 400) << bad;
  }
  // A bad edit is refused before anything is sent, not halfway through.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(InspectApiTest, ACutBodyIsReplayedOnlyWhenForcedOrReplaced) {
  DeliveryRecord cut = sample("/big", 200, std::string(1024, 'x'));
  // 3 << 20 is 3145728 bytes, against the 1024 that were kept, so the record stands for a body of
  // which just the start was stored.
  cut.requestBodySize = 3 << 20;
  cut.requestTruncated = true;
  source_.add(cut);
  const std::string replay = "/api/deliveries/1/replay";
  const ApiResponse refused = call(change("POST", replay, ""));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("cut"), std::string::npos) << refused.body;
  EXPECT_TRUE(sent_.empty());
  // `force` has to be a JSON boolean; a string is a malformed edit and gives 400, not a yes.
  EXPECT_EQ(call(change("POST", replay, R"({"force": "yes"})")).status, 400);
  EXPECT_EQ(call(change("POST", replay, R"({"force": true})")).status, 200);
  // A whole new body needs no force, since nothing of the cut one is sent.
  EXPECT_EQ(call(change("POST", replay, R"({"body_base64": ")" + base64Encode("whole") + R"("})")).status, 200);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].requestBody, "whole");
}

TEST_F(InspectApiTest, SecretQueryValuesAreHiddenInTheList) {
  source_.add(sample("/hook?api_key=k123&page=2&token=t456", 200));
  const json rows = body(call(get("/api/deliveries")))["deliveries"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // The values of api_key and token are hidden while their names and page=2 stay, so the row can
  // still be recognised.
  EXPECT_EQ(rows[0]["path"], "/hook?api_key=[redacted]&page=2&token=[redacted]");
  EXPECT_EQ(body(call(get("/api/deliveries/1")))["path"], "/hook?api_key=[redacted]&page=2&token=[redacted]");
}

TEST_F(InspectApiTest, ClearEmptiesTheListAndTellsTheStream) {
  source_.add(sample("/a", 200));
  EXPECT_EQ(call(change("DELETE", "/api/deliveries")).status, 200);
  // The callback given to InspectApi ran once for the one clear.
  EXPECT_EQ(cleared_, 1);
  EXPECT_TRUE(body(call(get("/api/deliveries")))["deliveries"].empty());
}

}  // namespace
}  // namespace zv::inspect
