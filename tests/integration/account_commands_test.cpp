// `status`, `logs` (list mode) and `endpoints` as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/account_fixture.h"

namespace zv::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test loads the fixture's relay with canned JSON, starts the program through run(), and
// checks the exit code and output, in many cases byte for byte. Tests that need a session call
// logIn() first, which writes the credentials file the program then reads, and several also look
// at the requests the relay recorded. The fixture sets TZ to UTC0, so the clock times in the
// expected tables do not depend on the machine. gtest builds a new fixture for each test, but
// within one test the relay state and the home folder carry over from one run() to the next.
const char* const endpointsJSON =
    R"([{"id":"ep_0a1b2c3d4e5f","name":"Stripe","slug":"stripe","description":"payments","is_active":true,)"
    R"("signature_algo":"hmac-sha256","rate_limit_per_sec":25,"created_at":"2024-05-01T09:00:00Z"},)"
    R"({"id":"ep_9z8y7x6w5v","name":"Café Orders","slug":"cafe","description":"","is_active":false,)"
    R"("signature_algo":"","rate_limit_per_sec":0,"created_at":"2024-05-02T09:00:00Z"},)"
    R"({"id":"ep_short","name":"GH","slug":"github-app","description":"<repo> & co","is_active":true,)"
    R"("signature_algo":"hmac-sha1","rate_limit_per_sec":-1,"created_at":""}])";

// Newest first, as the server lists them.
const char* const eventsJSON =
    R"([{"id":"a3c0ffee-0003","endpoint_id":"ep_0a1b2c3d4e5f","status":"delivered","source_ip":"203.0.113.9",)"
    R"("content_type":"application/json","idempotency_key":"k-3","created_at":"2024-05-01T12:00:03.123456Z"},)"
    R"({"id":"b2c0ffee-0002","endpoint_id":"ep_9z8y7x6w5v","status":"failed","source_ip":"198.51.100.20",)"
    R"("content_type":"","idempotency_key":"","created_at":"yesterday"},)"
    R"({"id":"c1","endpoint_id":"ep_0a1b2c3d4e5f","status":"pending","source_ip":"::1",)"
    R"("content_type":"","idempotency_key":"","created_at":"2024-05-01T12:00:01Z"}])";

// The three fixtures add nothing to AccountCommandTest; they give each command its own suite name,
// so that a gtest filter can select one command's tests.
class StatusCommand : public AccountCommandTest {};
class LogsCommand : public AccountCommandTest {};
class EndpointsCommand : public AccountCommandTest {};

// Each column is as wide as its widest cell plus two spaces, counted in characters. "Café Orders"
// is 11 characters but 12 bytes in UTF-8, so padding by bytes would shift the ID in the cafe row
// one place to the left.
TEST_F(StatusCommand, TextWithAWorkingServer) {
  logIn();
  relay_.setEndpoints(
      R"([{"id":"ep_0a1b2c3d4e5f","name":"Stripe","slug":"stripe"},{"id":"ep_9z8y7x6w5v","name":"Café Orders","slug":"cafe"}])");
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Status: logged in\nServer: " + relay_.url() +
                       "\nTenant: ten_7f3a\nUser:   dev@example.com (Dev Eloper) [owner]\n\nEndpoints:\n"
                       "  SLUG    NAME         ID\n"
                       "  stripe  Stripe       ep_0a1b2c3d4e5f\n"
                       "  cafe    Café Orders  ep_9z8y7x6w5v\n");
  // One run asks for the user exactly once, and does so with the access token that logIn() stored.
  // The ASSERT on the size guards the index into me below it.
  const auto me = relay_.requestsTo("GET", "/v1/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + relay_.currentTokens().accessToken);
}

TEST_F(StatusCommand, JSONIsIndentedInFieldOrderWithHTMLSafeEscapes) {
  logIn();
  auto account = relay_.account();
  account.name = "Dev <Eloper> & Co";
  relay_.setAccount(account);
  relay_.setEndpoints(R"([{"id":"ep_1","name":"Stripe","slug":"stripe","is_active":true}])");
  const auto tokens = relay_.currentTokens();
  auto r = run({"status", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"logged_in\": true,\n  \"server_url\": \"" + relay_.url() +
                       "\",\n  \"tenant_id\": \"ten_7f3a\",\n  \"expires_at\": \"" + tokens.expiresAt +
                       "\",\n  \"user\": {\n    \"id\": \"usr_0001\",\n    \"email\": \"dev@example.com\",\n"
                       "    \"name\": \"Dev \\u003cEloper\\u003e \\u0026 Co\",\n    \"role\": \"owner\"\n  },\n"
                       "  \"endpoints\": [\n    {\n      \"id\": \"ep_1\",\n      \"name\": \"Stripe\",\n"
                       "      \"slug\": \"stripe\"\n    }\n  ]\n}\n");
}

// The user and the endpoints are fetched independently: a 500 for the first removes its line, yet
// the exit code stays 0, stderr stays empty and the endpoint table is still printed.
TEST_F(StatusCommand, AFailedUserRequestOnlyDropsTheUserLine) {
  logIn();
  relay_.setEndpoints(R"([{"id":"ep_1","name":"Stripe","slug":"stripe"}])");
  // The answer has to hold for both runs in this test, since the --json run further down also
  // expects no user.
  relay_.scriptAlways("GET", "/v1/auth/me", Answer::json(500, R"({"error":"boom"})"));
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Status: logged in\nServer: " + relay_.url() +
                       "\nTenant: ten_7f3a\n\nEndpoints:\n  SLUG    NAME    ID\n  stripe  Stripe  ep_1\n");

  // With --json too; no endpoints leaves the member out.
  relay_.setEndpoints("[]");
  // Members without a value are left out rather than printed as null or [], so a reader of this
  // JSON must accept that "user" and "endpoints" can be absent.
  r = run({"status", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("\"user\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"endpoints\""), std::string::npos) << r.out;
  EXPECT_THAT(r.out, StartsWith("{\n  \"logged_in\": true,\n  \"server_url\": "));
}

TEST_F(StatusCommand, WithoutAServerOnlyTheStoredLogin) {
  // The file is written by hand instead of through logIn() because its server_url must point away
  // from the relay. Nothing is expected to listen on port 1, so both the user and the endpoints
  // request fail, and only the fields from the file are left to print.
  writeWholeFile(credentialsPath(),
                 R"({"access_token":"at","refresh_token":"rt","expires_at":"2030-01-01T00:00:00Z",)"
                 R"("tenant_id":"ten_x","server_url":"http://127.0.0.1:1"})");
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Status: logged in\nServer: http://127.0.0.1:1\nTenant: ten_x\n");
}

// Being logged out is a normal answer for status: it exits with 0 and writes to stdout, whereas
// logs and endpoints exit with 1 in the same state.
TEST_F(StatusCommand, NotLoggedIn) {
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Not logged in. Run 'zendrova login' to authenticate.\n");
  r = run({"status", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"logged_in\": false\n}\n");
  // An unreadable file counts the same.
  writeWholeFile(credentialsPath(), "{not json");
  // The file now exists but does not parse, and the text has to equal that of the first run, where
  // there was no file at all.
  r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Not logged in. Run 'zendrova login' to authenticate.\n");
  // Covers all three runs above: without a usable login the program does not contact the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(StatusCommand, AnExpiredTokenIsRefreshedAndTheLoadedExpiryShown) {
  logIn();
  // Taken before the token is expired and refreshed, because the output is compared with the
  // expiry that was on disk when the program started.
  const auto before = relay_.currentTokens();
  relay_.expireAccessToken();
  auto r = run({"status", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("\"expires_at\": \"" + before.expiresAt + "\""));
  // The email can only come from a user request that succeeded, so the request was made good after
  // the refresh.
  EXPECT_THAT(r.out, HasSubstr("\"email\": \"dev@example.com\""));
  // One refresh serves the whole run, although status asks for both the user and the endpoints.
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/auth/refresh").size(), 1u);
  // The new refresh token must reach the credentials file, or the next run would start from the
  // old one.
  EXPECT_THAT(readWholeFile(credentialsPath()), HasSubstr(relay_.currentTokens().refreshToken));
}

// Both ID columns are cut to eight characters: "a3c0ffee-0003" becomes "a3c0ffee",
// "ep_0a1b2c3d4e5f" becomes "ep_0a1b2", and the shorter "c1" stays as it is. A timestamp is
// reduced to its time of day without the fraction, so 12:00:03.123456Z reads 12:00:03, while text
// that is no timestamp, such as "yesterday", is shown unchanged.
TEST_F(LogsCommand, TableNewestFirstWithShortIDsAndLocalTimes) {
  logIn();
  relay_.setEvents(eventsJSON);
  auto r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ID        STATUS     ENDPOINT  SOURCE IP      CREATED\n"
            "a3c0ffee  delivered  ep_0a1b2  203.0.113.9    12:00:03\n"
            "b2c0ffee  failed     ep_9z8y7  198.51.100.20  yesterday\n"
            "c1        pending    ep_0a1b2  ::1            12:00:01\n");
  const auto sent = relay_.requestsTo("GET", "/v1/events");
  ASSERT_EQ(sent.size(), 1u);
  // Without flags the limit defaults to 20 and no endpoint parameter is sent, not even an empty
  // one.
  EXPECT_EQ(sent[0].target, "/v1/events?per_page=20");
}

// Widths are measured after escaping. The first ID is six characters long, so it is not cut, but
// it prints as the nine characters a\x1b[2Jb and makes the column 11 wide with its gap. A raw line
// feed in the source IP would otherwise split the row.
TEST_F(LogsCommand, OutsideTextIsShownEscapedAndAligned) {
  logIn();
  relay_.setEvents(R"([{"id":"a\u001b[2Jb","endpoint_id":"ep_1","status":"delivered\r","source_ip":"1.2.3.4\n5",)"
                   R"("created_at":"\u009bnow"},)"
                   R"({"id":"c2","endpoint_id":"ep_2","status":"failed","source_ip":"::1",)"
                   R"("created_at":"2024-05-01T12:00:01Z"}])");
  auto r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID         STATUS       ENDPOINT  SOURCE IP   CREATED\n"
            "a\\x1b[2Jb  delivered\\r  ep_1      1.2.3.4\\n5  \\u009bnow\n"
            "c2         failed       ep_2      ::1         12:00:01\n");
}

// JSON output neither shortens IDs nor converts times. The second record arrives with only id and
// status, and its other fields are printed as empty strings, so every element has the same seven
// members in the same order.
TEST_F(LogsCommand, JSONKeepsTheFullRecordsInTheServersOrder) {
  logIn();
  relay_.setEvents(R"([{"id":"a3c0ffee-0003","endpoint_id":"ep_1","status":"delivered","source_ip":"::1",)"
                   R"("content_type":"text/html","idempotency_key":"<k&1>","created_at":"2024-05-01T12:00:03Z"},)"
                   R"({"id":"b2","status":"failed"}])");
  auto r = run({"logs", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"a3c0ffee-0003\",\n    \"endpoint_id\": \"ep_1\",\n    \"status\": \"delivered\",\n"
            "    \"source_ip\": \"::1\",\n    \"content_type\": \"text/html\",\n"
            "    \"idempotency_key\": \"\\u003ck\\u00261\\u003e\",\n    \"created_at\": \"2024-05-01T12:00:03Z\"\n  },\n"
            "  {\n    \"id\": \"b2\",\n    \"endpoint_id\": \"\",\n    \"status\": \"failed\",\n    \"source_ip\": \"\",\n"
            "    \"content_type\": \"\",\n    \"idempotency_key\": \"\",\n    \"created_at\": \"\"\n  }\n]\n");
}

TEST_F(LogsCommand, EmptyAndMissingLists) {
  logIn();
  // The table prints the same sentence whether "data" is empty or missing. JSON does tell an empty
  // list from a null one: {"data":[]} gives [] and {"data":null} gives null.
  struct Case {
    std::string answer;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {R"({"data":[]})", {"logs"}, "No events found.\n"},
      {R"({"data":[]})", {"logs", "--json"}, "[]\n"},
      {R"({"total":0})", {"logs"}, "No events found.\n"},
      {R"({"data":null})", {"logs", "--json"}, "null\n"},
  };
  for (const auto& c : cases) {
    relay_.script("GET", "/v1/events", Answer::json(200, c.answer));
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.answer;
    EXPECT_EQ(r.out, c.want) << c.answer;
  }
}

TEST_F(LogsCommand, FilterAndLimitReachTheServerAsOneValueEach) {
  logIn();
  relay_.setEndpoints(endpointsJSON);
  relay_.setEvents(eventsJSON);
  // An explicit 0 is passed on as per_page=0 and not replaced by the default of 20. In the last
  // case the filter is encoded, "a b&x=1" becoming a+b%26x%3D1; sent raw, its & would start a
  // second parameter named x.
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"logs", "-e", "abc"}, "/v1/events?per_page=20&endpoint=abc"},
      {{"logs", "--limit", "5"}, "/v1/events?per_page=5"},
      {{"logs", "-n", "0", "--endpoint", "stripe"}, "/v1/events?per_page=0&endpoint=stripe"},
      {{"logs", "-e", "a b&x=1"}, "/v1/events?per_page=20&endpoint=a+b%26x%3D1"},
  };
  for (const auto& c : cases) {
    // The relay records across runs, so the list is cleared to make the count of one below apply
    // to this case alone.
    relay_.clearRequests();
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto sent = relay_.requestsTo("GET", "/v1/events");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.target);
  }
  // The slug filter, as the relay applies it.
  auto r = run({"logs", "-e", "stripe"});
  // The slug stripe belongs to ep_0a1b2c3d4e5f, the endpoint of event a3c0ffee, while b2c0ffee
  // belongs to cafe. Finding the endpoint for the slug takes the list given to setEndpoints() as
  // well as the events.
  EXPECT_THAT(r.out, HasSubstr("a3c0ffee"));
  EXPECT_EQ(r.out.find("b2c0ffee"), std::string::npos);
}

TEST_F(LogsCommand, FailuresAreReportedAndNothingIsPrinted) {
  // err is matched as the start of the text after "Error: ", which lets the second case leave the
  // parser's own wording open. The type mismatches are spelled out in full with the field and the
  // expected type, and the 500 case repeats the response body as received.
  struct Case {
    Answer answer;
    std::string err;
  } cases[] = {
      {Answer::json(500, R"({"error":"boom"})"), "API error (500): {\"error\":\"boom\"}\n"},
      {Answer::json(200, "<html>oops</html>"), "decode response: "},
      {Answer::json(200, R"({"data":"nope"})"),
       "decode response: json: cannot unmarshal string into field data of type []eventEntry\n"},
      {Answer::json(200, R"({"data":[{"id":7}]})"),
       "decode response: json: cannot unmarshal number into field eventEntry.id of type string\n"},
      {Answer::json(200, R"([1,2])"), "decode response: json: cannot unmarshal array into value of type answer\n"},
  };
  logIn();
  for (const auto& c : cases) {
    relay_.script("GET", "/v1/events", c.answer);
    auto r = run({"logs"});
    EXPECT_EQ(r.exitCode, 1) << c.err;
    // A response that fails to decode must not leave a table header or a partial list on stdout,
    // where a script might read it as a result.
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.err));
  }
}

TEST_F(LogsCommand, NeedsALogin) {
  // The first element is spelled out as a vector so that the loop can deduce its type; the other
  // braced lists convert to it. Follow mode is included because it too has to stop with an error
  // here rather than start waiting for events.
  for (auto args : {std::vector<std::string>{"logs"}, {"logs", "-f"}, {"endpoints"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared: what follows "open " depends on the path of the temporary home
    // and on the system's error text.
    EXPECT_THAT(r.err, StartsWith("Error: not logged in; run 'zendrova login' first: open "));
  }
  EXPECT_TRUE(relay_.requests().empty());
}

// Covers the cells with special forms: a rate of 25 prints as 25/s, while 0 and -1 both print as a
// dash, and an empty algorithm leaves its cell blank but keeps the padding. "ep_short" is exactly
// eight characters, so the cut leaves it whole.
TEST_F(EndpointsCommand, TableAlignedByCharacters) {
  logIn();
  relay_.setEndpoints(endpointsJSON);
  const std::string want =
      "SLUG        NAME         ACTIVE  ALGO         RATE LIMIT  ID\n"
      "stripe      Stripe       yes     hmac-sha256  25/s        ep_0a1b2\n"
      "cafe        Café Orders  no                   -           ep_9z8y7\n"
      "github-app  GH           yes     hmac-sha1    -           ep_short\n";
  // `endpoints` on its own must give the same table as `endpoints list`.
  for (auto args : {std::vector<std::string>{"endpoints", "list"}, {"endpoints"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

// Names that would drive the terminal or break the table if printed raw.
const char* const hostileEndpointsJSON =
    R"([{"id":"ep_evil0001","name":"\u001b]0;owned\u0007\u001b[2J","slug":"evil\u0007","is_active":true,)"
    R"("signature_algo":"hmac-sha256","rate_limit_per_sec":5},)"
    R"({"id":"ep_tab\t002x","name":"a\tb\rc","slug":"tabs","is_active":false},)"
    R"({"id":"ep_lf0003","name":"line\nbreak","slug":"lf","is_active":true,"signature_algo":"hmac-sha1"},)"
    R"({"id":"ep_c10004","name":"\u009b2J\u007f","slug":"c1","is_active":true},)"
    R"({"id":"ep_cafe005","name":"Café Orders","slug":"cafe","is_active":true}])";

TEST_F(EndpointsCommand, OutsideTextIsShownEscapedAndAligned) {
  logIn();
  relay_.setEndpoints(hostileEndpointsJSON);
  auto r = run({"endpoints", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // IDs are cut first and escaped afterwards. "ep_tab", a tab and "002x" are cut to eight
  // characters with the tab counted as one, which leaves "ep_tab", the tab and "0", printed as
  // ep_tab\t0. Escaping first would lose the final 0, and could cut an escape in half.
  EXPECT_EQ(r.out,
            "SLUG      NAME                     ACTIVE  ALGO         RATE LIMIT  ID\n"
            "evil\\x07  \\x1b]0;owned\\x07\\x1b[2J  yes     hmac-sha256  5/s         ep_evil0\n"
            "tabs      a\\tb\\rc                  no                   -           ep_tab\\t0\n"
            "lf        line\\nbreak              yes     hmac-sha1    -           ep_lf000\n"
            "c1        \\u009b2J\\x7f             yes                  -           ep_c1000\n"
            "cafe      Café Orders              yes                  -           ep_cafe0\n");

  // The account name is outside text too and is printed in the middle of a line, so status has to
  // escape it in the same way as the table cells.
  auto account = relay_.account();
  account.name = "Dev\x1b[2J\nEloper";
  relay_.setAccount(account);
  r = run({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Unlike the endpoints table, this one shows IDs in full: ep_tab\t002x here against ep_tab\t0
  // above. The column widths again follow the escaped text.
  EXPECT_EQ(r.out, "Status: logged in\nServer: " + relay_.url() +
                       "\nTenant: ten_7f3a\nUser:   dev@example.com (Dev\\x1b[2J\\nEloper) [owner]\n\nEndpoints:\n"
                       "  SLUG      NAME                     ID\n"
                       "  evil\\x07  \\x1b]0;owned\\x07\\x1b[2J  ep_evil0001\n"
                       "  tabs      a\\tb\\rc                  ep_tab\\t002x\n"
                       "  lf        line\\nbreak              ep_lf0003\n"
                       "  c1        \\u009b2J\\x7f             ep_c10004\n"
                       "  cafe      Café Orders              ep_cafe005\n");

  // JSON keeps the server's text, escaped as JSON.
  r = run({"endpoints", "list", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("name": "\u001b]0;owned\u0007\u001b[2J",)"));
  EXPECT_THAT(r.out, HasSubstr(R"("name": "a\tb\rc",)"));
  // JSON output escapes the control characters below 0x20, but U+009B goes out as its two UTF-8
  // bytes and 0x7f as itself. The literal is split after \x9B because a hex escape takes every hex
  // digit that follows, and the 2 would become part of it.
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"\xC2\x9B" "2J\x7f\","));
}

TEST_F(EndpointsCommand, JSONCarriesTheFullRecords) {
  logIn();
  relay_.setEndpoints(endpointsJSON);
  auto r = run({"endpoints", "list", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  // IDs are complete here, and the members the table leaves out, description and created_at, are
  // present.
  EXPECT_THAT(r.out, StartsWith("[\n  {\n    \"id\": \"ep_0a1b2c3d4e5f\",\n    \"name\": \"Stripe\",\n"
                                "    \"slug\": \"stripe\",\n    \"description\": \"payments\",\n"
                                "    \"is_active\": true,\n    \"signature_algo\": \"hmac-sha256\",\n"
                                "    \"rate_limit_per_sec\": 25,\n    \"created_at\": \"2024-05-01T09:00:00Z\"\n  },\n"));
  EXPECT_THAT(r.out, HasSubstr("\"description\": \"\\u003crepo\\u003e \\u0026 co\""));
  // The number is passed through as it came; only the table turns a rate of zero or below into a
  // dash.
  EXPECT_THAT(r.out, HasSubstr("\"rate_limit_per_sec\": -1,\n"));
  EXPECT_TRUE(r.out.ends_with("  }\n]\n"));
}

TEST_F(EndpointsCommand, EmptyListsAndFailures) {
  logIn();
  // No endpoints have been set at this point, so the relay's initial list is the empty one being
  // tested.
  auto r = run({"endpoints"});
  EXPECT_EQ(r.out, "No endpoints found.\n");
  r = run({"endpoints", "list", "--json"});
  EXPECT_EQ(r.out, "[]\n");

  // 1.5 is valid JSON but does not fit an integer field. It must be refused with an error, not
  // rounded.
  relay_.script("GET", "/v1/endpoints", Answer::json(200, R"({"data":[{"rate_limit_per_sec":1.5}]})"));
  r = run({"endpoints", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The leading line feed in the pattern makes this the whole last line of stderr, where the bare
  // message stands without the "Error: " prefix.
  EXPECT_THAT(r.err, EndsWith("\ndecode response: json: cannot unmarshal number into field "
                              "endpointEntry.rate_limit_per_sec of type int64\n"));

  // The body is plain text, not JSON; an error answer is quoted as it stands and never goes
  // through the decoder.
  relay_.script("GET", "/v1/endpoints", Answer::json(403, "forbidden"));
  r = run({"endpoints", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, EndsWith("\nAPI error (403): forbidden\n"));
}

// Runs on the base fixture without logIn(), so help has to work with no stored login. Only
// fragments are compared, which leaves room for other flags and subcommands around them.
TEST_F(AccountCommandTest, HelpShowsTheFlags) {
  auto r = run({"help", "status"});
  EXPECT_THAT(r.out, StartsWith("Display the current authentication status, user information, and active "
                                "endpoints.\n\nUsage:\n  zendrova status [flags]\n"));
  EXPECT_THAT(r.out, HasSubstr("      --json   Output in JSON format\n"));
  r = run({"help", "logs"});
  EXPECT_THAT(r.out, HasSubstr("  -e, --endpoint string   Filter by endpoint slug or ID\n"));
  EXPECT_THAT(r.out, HasSubstr("  -f, --follow            Follow (live tail) mode\n"));
  r = run({"help", "endpoints"});
  EXPECT_THAT(r.out, StartsWith("View and manage webhook endpoints configured for your account.\n"));
  EXPECT_THAT(r.out, HasSubstr("  list        List webhook endpoints\n"));
  r = run({"endpoints", "list", "--help"});
  EXPECT_THAT(r.out, StartsWith("Fetch and display all webhook endpoints for the current tenant.\n"));
}

}  // namespace
}  // namespace zv::test
