// The delivery history through the real program: deliveries that `listen`
// forwards appear in `history list` and `history show`, `replay` sends one
// again to the local server, and --no-history records nothing.
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "integration/forwarding_fixture.h"
#include "support/history_seed.h"
#include "support/small_disk.h"

namespace zv::test {
namespace {

using nlohmann::json;

// The history as listen keeps it and the commands show it.
class HistoryTest : public ForwardingTest {};

TEST_F(HistoryTest, DeliveriesAreRecordedShownAndReplayed) {
  local.setHandler([](const RecordedRequest& req) {
    LocalAnswer a;
    a.status = req.path == "/missing" ? 404 : 201;
    a.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "session=s3cret"}};
    a.body = R"({"seen":")" + req.path + R"("})";
    return a;
  });
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "-H", "X-Added: by-listen"});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  auto answers = deliverAll(*p, {deliverMessage("dlv_aaaa1111", "POST", "/orders", R"({"order":7,"note":"<script>"})",
                                                {{"Content-Type", "application/json"},
                                                 {"Stripe-Signature", "t=1,v1=deadbeef"}}),
                                 deliverMessage("dlv_bbbb2222", "POST", "/missing", "a=1&b=two+words",
                                                {{"Content-Type", "application/x-www-form-urlencoded"}})});
  ASSERT_EQ(answers.size(), 2u);

  // Both were in flight at once: they are recorded in the order they
  // finished, which is either.
  json rows = waitForRows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[0]["row"], rows[1]["row"]);  // newest first
  const bool formFirst = rows[0]["delivery_id"] == "dlv_bbbb2222";
  const json orderRecord = rows[formFirst ? 1 : 0];
  const json formRecord = rows[formFirst ? 0 : 1];
  EXPECT_EQ(formRecord["delivery_id"], "dlv_bbbb2222");
  EXPECT_EQ(formRecord["status"], 404);
  EXPECT_EQ(orderRecord["delivery_id"], "dlv_aaaa1111");
  EXPECT_EQ(orderRecord["status"], 201);
  EXPECT_EQ(orderRecord["endpoint_name"], "stripe");
  EXPECT_EQ(orderRecord["target"], localURL(local.port()));

  // The table: one line each; into a pipe without colour codes.
  auto list = runZv({"history", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find(" 201 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" 404 "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  auto only4xx = runZv({"history", "list", "--status", "4xx", "--json"});
  ASSERT_EQ(only4xx.exitCode, 0) << only4xx.err;
  EXPECT_EQ(json::parse(only4xx.out).size(), 1u);

  // Show by an 8-character prefix: the headers as sent (the -H addition
  // included), secrets hidden, the JSON body indented.
  auto show = runZv({"history", "show", "dlv_aaaa"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_NE(show.out.find("X-Added: by-listen"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Stripe-Signature: [redacted]"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("deadbeef"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  \"order\": 7"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Set-Cookie: [redacted]"), std::string::npos) << show.out;
  auto revealed = runZv({"history", "show", "dlv_aaaa", "--json", "--reveal"});
  ASSERT_EQ(revealed.exitCode, 0) << revealed.err;
  auto detail = json::parse(revealed.out);
  EXPECT_EQ(detail["request"]["headers"]["Stripe-Signature"], "t=1,v1=deadbeef");
  EXPECT_EQ(detail["request"]["body"], R"({"order":7,"note":"<script>"})");
  auto form = runZv({"history", "show", "dlv_bbbb2222"});
  EXPECT_NE(form.out.find("b = two words"), std::string::npos) << form.out;
  auto raw = runZv({"history", "show", "dlv_aaaa1111", "--raw"});
  EXPECT_EQ(raw.out, R"({"order":7,"note":"<script>"})");

  // Replay: the local server gets the same request again, and a new row
  // links to the original.
  const std::size_t before = local.requestCount();
  auto replay = runZv({"replay", "dlv_aaaa1111", "-H", "X-Replayed: yes"});
  EXPECT_EQ(replay.exitCode, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("201"), std::string::npos) << replay.out;
  ASSERT_EQ(local.requestCount(), before + 1);
  const auto again = local.requests().back();
  EXPECT_EQ(again.path, "/orders");
  EXPECT_EQ(again.body, R"({"order":7,"note":"<script>"})");
  EXPECT_EQ(again.header("Stripe-Signature"), "t=1,v1=deadbeef");
  EXPECT_EQ(again.header("X-Added"), "by-listen");
  EXPECT_EQ(again.header("X-Replayed"), "yes");
  rows = waitForRows(3);
  EXPECT_EQ(rows[0]["origin"], "replay");
  EXPECT_EQ(rows[0]["replay_of"], orderRecord["row"]);

  // A 4xx answer fails the command, for scripts.
  auto failing = runZv({"replay", "dlv_bbbb2222", "--json"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(json::parse(failing.out)["status"], 404);
  // Elsewhere with --to, another method and path.
  LocalTarget other;
  auto moved = runZv({"replay", "dlv_aaaa1111", "--to", localURL(other.port()), "-X", "PUT", "--path", "/v2"});
  EXPECT_EQ(moved.exitCode, 0) << moved.err;
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(other.requests().front().method, "PUT");
  EXPECT_EQ(other.requests().front().path, "/v2");

  auto curl = runZv({"history", "export", "dlv_aaaa1111", "--curl"});
  EXPECT_NE(curl.out.find("curl -X 'POST' '" + localURL(local.port()) + "/orders'"), std::string::npos) << curl.out;
  auto harPath = files.file("h.har");
  auto har = runZv({"history", "export", "--har", harPath});
  ASSERT_EQ(har.exitCode, 0) << har.err;
  auto doc = json::parse(readWholeFile(harPath));
  EXPECT_EQ(doc["log"]["version"], "1.2");
  EXPECT_EQ(doc["log"]["entries"].size(), 5u);

  // Not on a terminal there is nobody to ask: only --yes deletes.
  auto refused = runZv({"history", "clear"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(json::parse(runZv({"history", "list", "--json"}).out).size(), 5u);
  auto cleared = runZv({"history", "clear", "--yes"});
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_EQ(json::parse(runZv({"history", "list", "--json"}).out).size(), 0u);
  child->kill();
}

// The history keeps what happened: every value of a header the local
// server repeated (the relay's answer keeps the first), and the headers of a
// delivery that could not be sent, with the reason.
TEST_F(HistoryTest, RepeatedAnswerHeadersAndUnsendableHeadersAreKeptAsTheyWere) {
  local.setHandler([](const RecordedRequest&) {
    LocalAnswer a;
    a.headers = {{"X-Multi", "first"}, {"X-Multi", "second"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    a.body = "ok";
    return a;
  });
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  auto answers = deliverAll(*p, {deliverMessage("dlv_multi111", "POST", "/m", "1"),
                                 deliverMessage("dlv_badhdr11", "POST", "/b", "2",
                                                {{"X-Note", "a\r\nX-Injected: 1"}, {"X-Fine", "yes"}})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers["dlv_multi111"]["headers"]["X-Multi"], "first");
  EXPECT_EQ(answers["dlv_badhdr11"]["status_code"], 0);
  waitForRows(2);

  auto show = runZv({"history", "show", "dlv_multi111"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_NE(show.out.find("X-Multi: first\nX-Multi: second\n"), std::string::npos) << show.out;
  EXPECT_EQ(countOf(show.out, "Set-Cookie: [redacted]"), 2u) << show.out;
  auto detail = json::parse(runZv({"history", "show", "dlv_multi111", "--json", "--reveal"}).out);
  EXPECT_EQ(detail["response"]["headers"]["X-Multi"], json::array({"first", "second"})) << detail.dump();
  EXPECT_EQ(detail["response"]["headers"]["Set-Cookie"], json::array({"a=1", "b=2"})) << detail.dump();
  const std::string harPath = files.file("multi.har");
  ASSERT_EQ(runZv({"history", "export", "dlv_multi111", "--har", harPath, "--reveal"}).exitCode, 0);
  std::vector<std::string> cookies;
  const json harDoc = json::parse(readWholeFile(harPath));
  for (const auto& entry : harDoc["log"]["entries"]) {
    for (const auto& h : entry["response"]["headers"]) {
      if (h["name"] == "Set-Cookie") cookies.push_back(h["value"]);
    }
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  auto bad = runZv({"history", "show", "dlv_badhdr11", "--reveal"});
  ASSERT_EQ(bad.exitCode, 0) << bad.err;
  EXPECT_NE(bad.out.find("X-Fine: yes"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("X-Note: a"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("[cannot be sent as recorded: invalid header field value for \"X-Note\"]"),
            std::string::npos)
      << bad.out;
  // A replay says why instead of sending something else.
  const std::size_t sent = local.requestCount();
  auto replay = runZv({"replay", "dlv_badhdr11"});
  EXPECT_EQ(replay.exitCode, 1);
  EXPECT_NE(replay.err.find("cannot be sent as recorded: invalid header field value for \"X-Note\""), std::string::npos)
      << replay.err;
  EXPECT_EQ(local.requestCount(), sent);
  child->kill();
}

TEST_F(HistoryTest, ListSaysHowManyDeliveriesWereNotRecorded) {
  seedHistory(home, seedRecord("dlv_seen0001", localURL(local.port()), "/a", "1"));
  {
    auto store = history::Store::open(history::historyPath(home.localAppData.file("zv")));
    ASSERT_TRUE(store);
    std::vector<history::Record> batch{seedRecord("dlv_seen0002", localURL(local.port()), "/b", "2")};
    ASSERT_TRUE((*store)->add(batch, 3));
  }
  auto list = runZv({"history", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(list.out.ends_with("\n3 deliveries were not recorded (the history could not keep them)\n") ||
              list.out.ends_with("3 deliveries were not recorded (the history could not keep them)\n"))
      << list.out;
  auto asJSON = runZv({"history", "list", "--json"});
  EXPECT_EQ(json::parse(asJSON.out).size(), 2u);  // the list alone, for scripts
  ASSERT_EQ(runZv({"history", "clear", "--yes"}).exitCode, 0);
  EXPECT_EQ(runZv({"history", "list"}).out.find("not recorded"), std::string::npos);
}

// The configuration folder on a read-only disk (a read-only mount stops
// root too): the history that is there is listed and shown.
TEST_F(HistoryTest, AHistoryInAReadOnlyFolderIsListedAndShown) {
  const std::string dir = home.localAppData.file("zv");
  std::filesystem::create_directories(dir);
  SmallDisk disk(dir, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  ASSERT_EQ(deliverAll(*p, {deliverMessage("dlv_ro000001", "POST", "/r", R"({"kept":true})")}).size(), 1u);
  waitForRows(1);
  child->kill();  // no clean end: the log is left beside the file
  ASSERT_TRUE(disk.makeReadOnly());
  auto list = runZv({"history", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("dlv_ro00"), std::string::npos) << list.out;
  auto show = runZv({"history", "show", "dlv_ro000001"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_NE(show.out.find("\"kept\": true"), std::string::npos) << show.out;
}

// Another program holds the history's write lock for longer than a write
// waits: listen says once that recording stopped and once that it resumed,
// and every delivery is in the history once the lock is free.
TEST_F(HistoryTest, DeliveriesWaitOutAHeldWriteLock) {
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  ASSERT_EQ(deliverAll(*p, {deliverMessage("dlv_lock0000", "POST", "/l", "0")}).size(), 1u);
  waitForRows(1);  // the file exists, and the recorder has it open
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(history::historyPath(home.localAppData.file("zv")).c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<json> messages;
  for (int i = 1; i <= 40; ++i) messages.push_back(deliverMessage("dlv_lock" + std::to_string(1000 + i), "POST", "/l", "1"));
  EXPECT_EQ(deliverAll(*p, messages).size(), 41u);
  // A write waits 5 s for the lock before it fails.
  EXPECT_TRUE(child->waitForOut("history: recording stopped: database is locked;", 15s)) << child->out();
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_TRUE(child->waitForOut("history: recording resumed; every waiting delivery was kept", 15s)) << child->out();
  EXPECT_EQ(waitForRows(41).size(), 41u);
  EXPECT_EQ(countOf(child->out(), "recording stopped"), 1u);
  child->kill();
}

TEST_F(HistoryTest, NoHistoryRecordsNothing) {
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "--no-history"});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  ASSERT_EQ(deliverAll(*p, {deliverMessage("dlv_cccc3333", "POST", "/x", "1")}).size(), 1u);
  child->kill();
  auto list = runZv({"history", "list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(json::parse(list.out).size(), 0u);
}

TEST_F(HistoryTest, UnknownIDsAndBadFlagsAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"history", "show", "dlv_nothere"}, "no delivery dlv_nothere in the history"},
      {{"history", "show", "abc"}, "too short"},
      {{"replay", "42"}, "no delivery 42 in the history"},
      {{"history", "list", "--status", "6xx"}, "invalid --status"},
      {{"history", "list", "--since", "soon"}, "invalid --since"},
      {{"history", "export"}, "choose one of --har FILE, --curl or --jsonl"},
      {{"listen", "--history-size", "0"}, "invalid --history-size 0"},
  };
  storeLogin();
  for (const auto& c : cases) {
    auto r = runZv(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zv::test
