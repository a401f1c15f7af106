// `status`, `endpoints list` and `logs` run in-process against a fake API,
// with their output captured.
#include <gtest/gtest.h>

#include "cli/fake_context.h"

namespace zv::cli::fakes {
namespace {

// The angle brackets in the name show the difference between the outputs: plain text prints them
// as they are, JSON escapes them.
const char* const userAnswer =
    R"({"data":{"id":"usr_0001","email":"dev@example.com","name":"Dev <Eloper>","role":"owner"}})";
// "Café" has a letter of two bytes, so columns padded by bytes would be out of line.
const char* const endpointSummaries =
    R"({"data":[{"id":"ep_0a1b2c3d4e5f","name":"Stripe","slug":"stripe"},)"
    R"({"id":"ep_9z","name":"Café Orders","slug":"cafe"}]})";
// The second entry is inactive, with no algorithm and a limit of 0, to show how the table prints
// empty values.
const char* const endpointEntries =
    R"({"data":[{"id":"ep_0a1b2c3d4e5f","name":"Stripe","slug":"stripe","description":"payments","is_active":true,)"
    R"("signature_algo":"hmac-sha256","rate_limit_per_sec":25,"created_at":"2024-05-01T09:00:00Z"},)"
    R"({"id":"ep_9z","name":"Café","slug":"cafe","description":"","is_active":false,)"
    R"("signature_algo":"","rate_limit_per_sec":0,"created_at":""}]})";
// Newest first; times that are not RFC 3339 are shown as they are, whatever the local zone.
const char* const eventEntries =
    R"({"data":[{"id":"a3c0ffee-0003","endpoint_id":"ep_0a1b2c3d4e5f","status":"delivered",)"
    R"("source_ip":"203.0.113.9","content_type":"application/json","idempotency_key":"<k>","created_at":"today"},)"
    R"({"id":"c1","endpoint_id":"ep_9z","status":"failed","source_ip":"::1","created_at":"yesterday"}]})";

// The full text, with the cause behind the advice: the credentials file in the test's state folder
// does not exist.
const char* const notLoggedIn =
    "not logged in; run 'zendrova login' first: open /state/zv/credentials.json: no such file or directory";

class AccountCommands : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so logins, prepared answers and recorded
  // requests do not carry over to the next one.
  TestContext t;
};

TEST_F(AccountCommands, StatusShowsTheStoredLoginTheUserAndTheEndpoints) {
  t.logIn();
  t.api.answer("GET", "/v1/auth/me", {200, userAnswer});
  t.api.answer("GET", "/v1/endpoints", {200, endpointSummaries});
  ASSERT_TRUE(t.run({"status"}));
  // The longest name, "Café Orders", has 11 characters, so with two blanks between columns the IDs
  // start 13 characters after the names do.
  EXPECT_EQ(t.out.text(),
            "Status: logged in\nServer: http://relay.test\nTenant: ten_7f3a\n"
            "User:   dev@example.com (Dev <Eloper>) [owner]\n\nEndpoints:\n"
            "  SLUG    NAME         ID\n"
            "  stripe  Stripe       ep_0a1b2c3d4e5f\n"
            "  cafe    Café Orders  ep_9z\n");
  EXPECT_EQ(t.err.text(), "");
  // One request for the user and one for the endpoints, both with the access token of the stored
  // login.
  ASSERT_EQ(t.api.requests.size(), 2u);
  for (const auto& seen : t.api.requests) EXPECT_EQ(seen.authorization, "Bearer at-1") << seen.target;
}

TEST_F(AccountCommands, StatusJSONIsIndentedWithHTMLSafeEscapes) {
  t.logIn();
  t.api.answer("GET", "/v1/auth/me", {200, userAnswer});
  t.api.answer("GET", "/v1/endpoints", {200, R"({"data":[{"id":"ep_1","name":"A&B","slug":"ab"}]})"});
  ASSERT_TRUE(t.run({"status", "--json"}));
  EXPECT_EQ(t.out.text(),
            "{\n  \"logged_in\": true,\n  \"server_url\": \"http://relay.test\",\n  \"tenant_id\": \"ten_7f3a\",\n"
            "  \"expires_at\": \"2030-01-01T00:00:00Z\",\n  \"user\": {\n    \"id\": \"usr_0001\",\n"
            "    \"email\": \"dev@example.com\",\n    \"name\": \"Dev \\u003cEloper\\u003e\",\n"
            "    \"role\": \"owner\"\n  },\n  \"endpoints\": [\n    {\n      \"id\": \"ep_1\",\n"
            "      \"name\": \"A\\u0026B\",\n      \"slug\": \"ab\"\n    }\n  ]\n}\n");
}

TEST_F(AccountCommands, StatusLeavesOutWhatTheServerCouldNotGive) {
  t.logIn();
  // Status 0 with an Error plays a transfer that failed, while the 500 below is a real answer.
  // Either one costs its own part of the output, and the command still succeeds.
  t.api.answer("GET", "/v1/auth/me", {0, "", Error("connection refused")});
  t.api.answer("GET", "/v1/endpoints", {500, R"({"error":"boom"})"});
  ASSERT_TRUE(t.run({"status"}));
  EXPECT_EQ(t.out.text(), "Status: logged in\nServer: http://relay.test\nTenant: ten_7f3a\n");
  ASSERT_TRUE(t.run({"status", "--json"}));
  // The keys "user" and "endpoints" are left out altogether, not written as null or as an empty
  // list. The text is that of the second run alone.
  EXPECT_EQ(t.out.text(),
            "{\n  \"logged_in\": true,\n  \"server_url\": \"http://relay.test\",\n  \"tenant_id\": \"ten_7f3a\",\n"
            "  \"expires_at\": \"2030-01-01T00:00:00Z\"\n}\n");
}

TEST_F(AccountCommands, StatusWithoutALoginAsksNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"status"}, "Not logged in. Run 'zendrova login' to authenticate.\n"},
      {{"status", "--json"}, "{\n  \"logged_in\": false\n}\n"},
  };
  for (const auto& c : cases) {
    // For `status`, having no login is a normal answer and not a failure, unlike for `endpoints
    // list` and `logs`.
    ASSERT_TRUE(t.run(c.args));
    EXPECT_EQ(t.out.text(), c.want);
  }
  EXPECT_TRUE(t.api.requests.empty());
}

TEST_F(AccountCommands, EndpointsListTable) {
  t.logIn();
  t.api.answer("GET", "/v1/endpoints", {200, endpointEntries});
  // `endpoints` alone lists them too.
  for (std::vector<std::string> args : {std::vector<std::string>{"endpoints", "list"}, {"endpoints"}}) {
    ASSERT_TRUE(t.run(args));
    // IDs are cut to 8 characters, so ep_0a1b2c3d4e5f shows as ep_0a1b2 and the shorter ep_9z
    // stays whole. A limit of 0 prints as "-", and a missing algorithm leaves its column blank.
    EXPECT_EQ(t.out.text(),
              "SLUG    NAME    ACTIVE  ALGO         RATE LIMIT  ID\n"
              "stripe  Stripe  yes     hmac-sha256  25/s        ep_0a1b2\n"
              "cafe    Café    no                   -           ep_9z\n");
  }
  EXPECT_EQ(t.api.requests.back().target, "/v1/endpoints");
}

TEST_F(AccountCommands, EndpointsListJSONAndEmptyLists) {
  t.logIn();
  struct Case {
    std::string answer;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {R"({"data":[{"id":"ep_1","name":"A","slug":"a","is_active":true,"rate_limit_per_sec":3}]})",
       {"endpoints", "list", "--json"},
       "[\n  {\n    \"id\": \"ep_1\",\n    \"name\": \"A\",\n    \"slug\": \"a\",\n    \"description\": \"\",\n"
       "    \"is_active\": true,\n    \"signature_algo\": \"\",\n    \"rate_limit_per_sec\": 3,\n"
       "    \"created_at\": \"\"\n  }\n]\n"},
      {R"({"data":[]})", {"endpoints", "list"}, "No endpoints found.\n"},
      {R"({"data":[]})", {"endpoints", "list", "--json"}, "[]\n"},
      {R"({"total":0})", {"endpoints", "list"}, "No endpoints found.\n"},
      {R"({"data":null})", {"endpoints", "list", "--json"}, "null\n"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so the same path gives a different answer on each run.
    t.api.answer("GET", "/v1/endpoints", {200, c.answer});
    ASSERT_TRUE(t.run(c.args)) << c.answer;
    // The JSON form keeps an empty list and null apart, as [] and null, while the table prints the
    // same sentence for an empty list and a missing "data". Fields the server left out appear with
    // empty values.
    EXPECT_EQ(t.out.text(), c.want) << c.answer;
  }
}

// The command's error is the whole report; nothing is printed before it.
TEST_F(AccountCommands, ListFailuresAreTheCommandsError) {
  struct Case {
    std::string name;
    bool loggedIn;
    FakeAPI::Reply reply;
    // Compared as a prefix, because the parser's own words follow "decode response: " and are not
    // fixed here.
    std::string want;
  } cases[] = {
      {"no login", false, {200, "{}"}, notLoggedIn},
      {"server error", true, {500, R"({"error":"boom"})"}, R"(API error (500): {"error":"boom"})"},
      {"transfer failure", true, {0, "", Error("connection refused")}, "request failed: connection refused"},
      {"not JSON", true, {200, "<html>"}, "decode response: "},
      {"wrong type", true, {200, R"({"data":[{"id":7}]})"}, "decode response: "},
      // The refresh is not answered either.
      {"token refused", true, {401, ""}, "session expired; please run 'zendrova login' again"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{"endpoints", "list"}, {"logs"}}) {
      // A context of its own for each run, so that neither a login nor an answer from an earlier
      // case can hide a failure.
      TestContext fresh;
      if (c.loggedIn) fresh.logIn();
      // In the "no login" case the server would answer 200, so the expected error can come just
      // from the missing login.
      fresh.api.answer("GET", args[0] == "logs" ? "/v1/events" : "/v1/endpoints", c.reply);
      auto r = fresh.run(args);
      ASSERT_FALSE(r) << c.name << " " << args[0];
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
      // A script reading standard output must not mistake a partial table for a result.
      EXPECT_EQ(fresh.out.text(), "") << c.name;
    }
  }
}

TEST_F(AccountCommands, LogsTableInTheServersOrderWithShortIDs) {
  t.logIn();
  t.api.answer("GET", "/v1/events", {200, eventEntries});
  ASSERT_TRUE(t.run({"logs"}));
  // The rows keep the order of the answer. Event and endpoint IDs are cut to 8 characters, so
  // a3c0ffee-0003 becomes a3c0ffee.
  EXPECT_EQ(t.out.text(),
            "ID        STATUS     ENDPOINT  SOURCE IP    CREATED\n"
            "a3c0ffee  delivered  ep_0a1b2  203.0.113.9  today\n"
            "c1        failed     ep_9z     ::1          yesterday\n");
  ASSERT_EQ(t.api.requests.size(), 1u);
  // Without a limit on the command line, 20 events are asked for.
  EXPECT_EQ(t.api.requests[0].target, "/v1/events?per_page=20");
  EXPECT_EQ(t.api.requests[0].authorization, "Bearer at-1");
}

TEST_F(AccountCommands, LogsFilterAndLimitReachTheServer) {
  t.logIn();
  t.api.answer("GET", "/v1/events", {200, R"({"data":[]})"});
  struct Case {
    std::vector<std::string> args;
    // The filter is encoded as a form value: "a&b c" becomes a%26b+c, since a bare & would start
    // another parameter. A limit of 0 is sent as given and not replaced by the default.
    std::string target;
  } cases[] = {
      {{"logs", "-n", "5"}, "/v1/events?per_page=5"},
      {{"logs", "--endpoint", "a&b c", "--limit", "0"}, "/v1/events?per_page=0&endpoint=a%26b+c"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(t.run(c.args));
    EXPECT_EQ(t.out.text(), "No events found.\n");
    EXPECT_EQ(t.api.requests.back().target, c.target);
  }
}

TEST_F(AccountCommands, LogsJSONKeepsTheFullRecords) {
  t.logIn();
  t.api.answer("GET", "/v1/events", {200, R"({"data":[{"id":"b2","status":"failed","idempotency_key":"<k>"}]})"});
  ASSERT_TRUE(t.run({"logs", "--json"}));
  // The content type and the idempotency key, which the table does not show, appear here. Fields
  // missing from the answer are written as empty strings, so each record has the same keys.
  EXPECT_EQ(t.out.text(),
            "[\n  {\n    \"id\": \"b2\",\n    \"endpoint_id\": \"\",\n    \"status\": \"failed\",\n"
            "    \"source_ip\": \"\",\n    \"content_type\": \"\",\n    \"idempotency_key\": \"\\u003ck\\u003e\",\n"
            "    \"created_at\": \"\"\n  }\n]\n");
}

}  // namespace
}  // namespace zv::cli::fakes
