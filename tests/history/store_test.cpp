/*
 * Exercises the delivery history store end to end, mostly against real SQLite files in temporary
 * folders. Tests build records with delivery(), open a store with openIn(), write through add(),
 * and read back through list(), get(), resolve() and count(). Adding a vector fills in each
 * written record's row number, and later steps use those numbers as filters or lookup keys. Tests
 * about foreign, damaged or older files first prepare the file with raw SQLite calls or plain
 * writes, and finish with it before the store opens it. One test covers header redaction and needs
 * no store.
 */
#include "history/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "history/redact.h"
#include "support/run_binary.h"
#include "support/small_disk.h"

namespace zv::history {
namespace {

// Ids follow from the one argument, so tests can predict them: "r1" gives dlv_r1 and evt_r1, and
// endpoint "github" gives ep_github. All records get the same received time, so a test about age
// must shift receivedAtMs itself; records with equal times are listed in reverse order of
// insertion.
Record delivery(std::string id, std::int64_t status, std::string path = "/hook", std::string endpoint = "stripe") {
  Record r;
  r.deliveryID = "dlv_" + id;
  r.eventID = "evt_" + id;
  r.endpointName = endpoint;
  r.endpointID = "ep_" + endpoint;
  r.method = "POST";
  // The parameter is moved from here, so the url below has to be built from r.path.
  r.path = std::move(path);
  r.target = "http://localhost:8080";
  r.url = r.target + r.path;
  r.receivedAtMs = 1'700'000'000'000;
  r.requestHeaders = {{"Content-Type", "application/json"}, {"Stripe-Signature", "t=1,v1=abc"}};
  // The body carries the id, which lets a test tell that a body came back with its own row:
  // "three" gives {"id":"three"}.
  r.requestBody = storedBody(R"({"id":")" + id + R"("})");
  r.status = status;
  r.responseBody = storedBody("ok");
  r.durationMs = 3;
  return r;
}

// A failed open marks the test as failed and returns null. The callback holds the notice pointer
// for as long as the store may call it, which can be during a later add(), so the string must
// outlive the store. Each notice overwrites the one before.
std::unique_ptr<Store> openIn(const test::TempDir& dir, Caps caps = {}, std::string* notice = nullptr) {
  auto s = Store::open(historyPath(dir.path()), caps, [notice](const std::string& line) {
    if (notice) *notice = line;
  });
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(HistoryStore, KeepsEveryFieldAndTheRealHeaderValues) {
  test::TempDir dir;
  auto store = openIn(dir);
  Record r = delivery("a1b2c3d4e5", 201);
  r.localRule = "payments";
  r.responseHeaders = {{"X-Seen", "1"}};
  auto row = store->add(r);
  ASSERT_TRUE(row) << row.error().message();
  auto back = store->get(*row);
  // The result has two layers, the outcome of the read and the record it may hold; both are
  // checked before the double dereference below.
  ASSERT_TRUE(back && *back);
  const Record& got = **back;
  EXPECT_EQ(got.deliveryID, r.deliveryID);
  EXPECT_EQ(got.localRule, "payments");
  EXPECT_EQ(got.requestHeaders, r.requestHeaders);  // secrets stay: a replay must be exact
  EXPECT_EQ(got.requestBody.bytes, r.requestBody.bytes);
  EXPECT_EQ(got.responseHeaders, r.responseHeaders);
  EXPECT_EQ(got.status, 201);
  // The file holds real signature values, so only its owner may read or write it. The mode is
  // compared only where the platform has permission bits.
  if (test::hasPermissionBits()) {
    EXPECT_EQ(test::fileMode(store->path()), 0600u);
  }
}

TEST(HistoryStore, CutsLargeBodiesKeepingTheirSize) {
  test::TempDir dir;
  auto store = openIn(dir);
  Record r = delivery("big", 200);
  // Ten bytes over the limit: the stored bytes stop at bodyStoreLimit, while size still reports
  // bodyStoreLimit + 10. The short "ok" response shows that the cut is decided for each body on
  // its own.
  r.requestBody = storedBody(std::string(bodyStoreLimit + 10, 'x'));
  auto row = store->add(r);
  ASSERT_TRUE(row);
  auto back = store->get(*row);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->requestBody.truncated);
  EXPECT_EQ((*back)->requestBody.size, static_cast<std::int64_t>(bodyStoreLimit + 10));
  EXPECT_EQ((*back)->requestBody.bytes.size(), bodyStoreLimit);
  EXPECT_FALSE((*back)->responseBody.truncated);
}

TEST(HistoryStore, CapsDropTheOldestFirst) {
  struct Case {
    const char* name;
    Caps caps;
    std::size_t bodyBytes;
    std::int64_t kept;
  };
  // Each case makes one cap decide. 50 << 20 is 52,428,800 bytes, far above six 10-byte bodies, so
  // only the count of 3 matters. With 9000-byte bodies, two rows take a little over 18,000 bytes
  // and fit in 20,000, while a third would pass 27,000.
  const Case cases[] = {
      {"by count", {3, 50 << 20}, 10, 3},
      {"by size", {1000, 20000}, 9000, 2},  // each row is its body plus a few hundred bytes
  };
  // One at a time, the caps drop old rows; in one batch, the rows they
  // would drop at once are never written. Either way the same rows remain.
  for (const bool oneBatch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (oneBatch ? ", one batch" : ", one at a time"));
      test::TempDir dir;
      auto store = openIn(dir, c.caps);
      std::vector<Record> rs;
      for (int i = 0; i < 6; ++i) {
        rs.push_back(delivery("row" + std::to_string(i), 200));
        rs.back().requestBody = storedBody(std::string(c.bodyBytes, 'b'));
        if (!oneBatch) {
          ASSERT_TRUE(store->add(rs.back()));
        }
      }
      if (oneBatch) {
        ASSERT_TRUE(store->add(rs));
        // A record the batch leaves out keeps row 0. With 6 records and 3 kept, indexes 0 to 2
        // must have row 0 and indexes 3 to 5 a real row number.
        for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].row != 0, i >= rs.size() - c.kept) << i;
      }
      // A limit of 0 does not mean zero rows: every kept row is expected back.
      auto rows = store->list(Filter{.limit = 0});
      ASSERT_TRUE(rows);
      ASSERT_EQ(static_cast<std::int64_t>(rows->size()), c.kept);
      EXPECT_EQ(rows->front().deliveryID, "dlv_row5");  // newest first
      // The oldest survivor has index 6 - kept, so keeping 3 ends at dlv_row3 and keeping 2 ends
      // at dlv_row4.
      EXPECT_EQ(rows->back().deliveryID, "dlv_row" + std::to_string(6 - c.kept));
      if (oneBatch) {
        // Leaving out the early records must not shift the numbers: the row written into the last
        // record is the one the list reports for it.
        EXPECT_EQ(rows->front().row, rs.back().row);
      }
    }
  }
}

TEST(HistoryStore, FiltersSelectTheMatchingRows) {
  test::TempDir dir;
  auto store = openIn(dir);
  std::vector<Record> rs = {delivery("r1", 200, "/orders"), delivery("r2", 404, "/users", "github"),
                            delivery("r3", 0, "/orders/7"), delivery("r4", 503, "/x")};
  // Status 0 with an error is a delivery that got no answer. The "failed" class selects it, and
  // "5xx" does not.
  rs[2].error = "connection refused";
  // Only r4 is later, by 60 seconds. The "since" case uses a time 30 seconds after the shared one,
  // which falls between the two groups.
  rs[3].receivedAtMs += 60'000;
  rs[1].requestBody = storedBody("needle in here");
  // The table below reads rs[2].row, so the records must be added before it is built.
  ASSERT_TRUE(store->add(rs));
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> ids;
  };
  // An endpoint matches by its whole name or by a prefix of its id, in any case: "EP_GIT" finds
  // ep_github, but "git" is neither a full name nor the start of an id. beforeRow is exclusive, so
  // r3's own row is left out. Fields set together must all match, as in the "method" case.
  const Case cases[] = {
      {"all", {}, {"dlv_r4", "dlv_r3", "dlv_r2", "dlv_r1"}},
      {"limit", {.limit = 2}, {"dlv_r4", "dlv_r3"}},
      {"2xx", {.statusClass = "2xx"}, {"dlv_r1"}},
      {"5xx", {.statusClass = "5xx"}, {"dlv_r4"}},
      {"failed", {.statusClass = "failed"}, {"dlv_r3"}},
      {"endpoint by name", {.endpoint = "github"}, {"dlv_r2"}},
      {"endpoint by id", {.endpoint = "ep_github"}, {"dlv_r2"}},
      {"endpoint by name, any case", {.endpoint = "GitHub"}, {"dlv_r2"}},
      {"endpoint by id prefix", {.endpoint = "EP_GIT"}, {"dlv_r2"}},
      {"a name prefix is not enough", {.endpoint = "git"}, {}},
      {"one status code", {.statusClass = "404"}, {"dlv_r2"}},
      {"a code nobody answered", {.statusClass = "500"}, {}},
      {"path text", {.pathText = "orders"}, {"dlv_r3", "dlv_r1"}},
      {"body text", {.bodyText = "needle"}, {"dlv_r2"}},
      {"since", {.sinceMs = 1'700'000'030'000}, {"dlv_r4"}},
      {"before row", {.beforeRow = rs[2].row}, {"dlv_r2", "dlv_r1"}},
      {"method", {.method = "post", .pathText = "users"}, {"dlv_r2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = store->list(c.filter);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.deliveryID);
    // Comparing whole vectors checks the order, newest first, as well as the selection.
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(HistoryStore, ResolvesRowsAndIDPrefixes) {
  test::TempDir dir;
  auto store = openIn(dir);
  // The first two ids share 4f9a1c2e and differ after it, so a prefix is ambiguous up to there and
  // unique one character later.
  std::vector<Record> rs = {delivery("4f9a1c2e77", 200), delivery("4f9a1c2e88", 200), delivery("0b1c2d3e4f", 200)};
  // This event id has nothing in common with the delivery id, so dlv_0b1c2d can match only through
  // the delivery id.
  rs[2].eventID = "evt_zz";
  ASSERT_TRUE(store->add(rs));
  struct Case {
    std::string id;
    std::string delivery;  // empty: an error containing `error`
    std::string error;
  };
  // A bare number is looked up as a row, and a dlv_ or evt_ text as an id or the start of one.
  // Three characters after the prefix are refused as too short, before ambiguity is reported,
  // although dlv_4f9 would match two rows; six are accepted.
  const Case cases[] = {
      {std::to_string(rs[0].row), "dlv_4f9a1c2e77", ""},
      {"dlv_4f9a1c2e7", "dlv_4f9a1c2e77", ""},
      {"evt_4f9a1c2e88", "dlv_4f9a1c2e88", ""},
      {"dlv_0b1c2d", "dlv_0b1c2d3e4f", ""},
      {"dlv_4f9a1c", "", "more than one"},
      {"dlv_4f9", "", "too short"},
      {"dlv_ffffffff", "", "no delivery"},
      {"999", "", "no delivery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = store->resolve(c.id);
    if (c.delivery.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->deliveryID, c.delivery);
    }
  }
}

// Three rows share one event id here. Resolving it must pick the relay's row instead of reporting
// more than one match, and a replay is still reachable by its own delivery id.
TEST(HistoryStore, AnEventIDNamesTheRelaysDeliveryNotItsReplays) {
  test::TempDir dir;
  auto store = openIn(dir);
  auto original = store->add(delivery("7c7c7c7c7c", 200));
  ASSERT_TRUE(original);
  for (int i = 0; i < 2; ++i) {
    Record replay = delivery("rp" + std::to_string(i) + "xxxxxxxx", 200);
    replay.origin = Origin::replay;
    replay.replayOf = *original;
    replay.eventID = "evt_7c7c7c7c7c";  // a replay keeps the event it replays
    ASSERT_TRUE(store->add(replay));
  }
  // The full event id and a six-character prefix must behave alike.
  for (const std::string id : {"evt_7c7c7c7c7c", "evt_7c7c7c"}) {
    auto r = store->resolve(id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->row, *original) << id;
  }
  auto byOwnID = store->resolve("dlv_rp1xxxxxxxx");
  ASSERT_TRUE(byOwnID) << byOwnID.error().message();
  EXPECT_EQ(byOwnID->origin, Origin::replay);
}

TEST(HistoryStore, ClearTakesAnAgeAndAnEndpoint) {
  struct Case {
    const char* name;
    std::int64_t beforeMs;
    const char* endpoint;
    std::int64_t deleted;
    std::vector<std::string> kept;  // newest first
  };
  // old1 and new belong to stripe, old2 to github. A time of 0 sets no age limit. In "both", the
  // cutoff covers old1 and old2, but the id prefix ep_str fits only stripe, so just old1 goes.
  const std::vector<Case> cases = {
      {"everything", 0, "", 3, {}},
      {"older than a time", 1'700'000'050'000, "", 2, {"dlv_new"}},
      {"one endpoint", 0, "GITHUB", 1, {"dlv_new", "dlv_old1"}},
      {"both", 1'700'000'050'000, "ep_str", 1, {"dlv_new", "dlv_old2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFilter filter;
    filter.beforeMs = c.beforeMs;
    filter.endpoint = c.endpoint;
    test::TempDir dir;
    auto store = openIn(dir);
    std::vector<Record> rs = {delivery("old1", 200), delivery("old2", 200, "/h", "github"), delivery("new", 200)};
    // This puts "new" 100 seconds after the others, and the cutoff in the cases lies at 50
    // seconds, between them.
    rs[2].receivedAtMs += 100'000;
    ASSERT_TRUE(store->add(rs));
    auto n = store->clear(filter);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.deleted);
    auto rows = store->list({.limit = 0});
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.deliveryID);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(HistoryStore, AnUnusableFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"a text file", "hello, this is not a database\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = historyPath(dir.path());
    // The contents must be in place before the store opens, since it is the opening that judges
    // the file. Neither sample begins with the SQLite header.
    test::writeWholeFile(path, c.contents);
    std::string notice;
    auto store = openIn(dir, {}, &notice);
    ASSERT_TRUE(store);
    EXPECT_NE(notice.find("moved it to"), std::string::npos) << notice;
    ASSERT_TRUE(store->add(delivery("after", 200)));
    // The single row shows the replacement started empty. A failed count turns into -1, which
    // cannot pass for a real count.
    EXPECT_EQ(store->count().value_or(-1), 1);
  }
}

TEST(HistoryStore, AnotherProgramsDatabaseIsMovedAsideButOursIsReopened) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    sqlite3* db = nullptr;
    // This is a valid SQLite file, so SQLite itself has no complaint; the store has to notice that
    // the contents are not its own.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('keep me')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  std::string notice;
  {
    auto store = openIn(dir, {}, &notice);
    ASSERT_TRUE(store);
    EXPECT_NE(notice.find("not a zendrova history"), std::string::npos) << notice;
    ASSERT_TRUE(store->add(delivery("x", 200)));
  }
  // Cleared so that any text found after the second open comes from that open and not from the
  // first.
  notice.clear();
  auto again = openIn(dir, {}, &notice);
  ASSERT_TRUE(again);
  EXPECT_TRUE(notice.empty()) << notice;
  EXPECT_EQ(again->count().value_or(-1), 1);
}

// Both stores stay open on the same file, and each must see the other's change without reopening:
// first the added row, then the clearing.
TEST(HistoryStore, ReadersSeeWhatAnotherConnectionWrote) {
  test::TempDir dir;
  auto writer = openIn(dir);
  auto reader = openIn(dir);
  ASSERT_TRUE(writer->add(delivery("one", 200)));
  EXPECT_EQ(reader->count().value_or(-1), 1);
  ASSERT_TRUE(reader->clear());
  EXPECT_EQ(writer->count().value_or(-1), 0);
}

// Files written before the size index (bodies in the middle of the row) are
// kept: they gain the index, and every query and the caps still work.
TEST(HistoryStore, AFirstVersionFileIsKeptAndGainsTheSizeIndex) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This layout has neither the size index, the not_sendable and signature columns, nor the
    // counters table. It sets application_id and user_version, which the foreign database in the
    // earlier test leaves unset.
    ASSERT_EQ(sqlite3_exec(db, R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE deliveries(id INTEGER PRIMARY KEY AUTOINCREMENT, origin TEXT NOT NULL,
        replay_of INTEGER NOT NULL, delivery_id TEXT NOT NULL, event_id TEXT NOT NULL,
        endpoint_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, relay_rule TEXT NOT NULL,
        local_rule TEXT NOT NULL, received_at INTEGER NOT NULL, method TEXT NOT NULL, path TEXT NOT NULL,
        target TEXT NOT NULL, url TEXT NOT NULL, request_headers TEXT NOT NULL, request_body BLOB NOT NULL,
        request_size INTEGER NOT NULL, request_cut INTEGER NOT NULL, status INTEGER NOT NULL,
        response_headers TEXT NOT NULL, response_body BLOB NOT NULL, response_size INTEGER NOT NULL,
        response_cut INTEGER NOT NULL, duration_ms INTEGER NOT NULL, error TEXT NOT NULL,
        stored_bytes INTEGER NOT NULL);
      CREATE INDEX deliveries_received ON deliveries(received_at);
      PRAGMA application_id=2054580329; PRAGMA user_version=1;)sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    // Three single adds under a cap of two rows make the cap delete from the old layout: "one"
    // goes, while "two" and "three" stay.
    auto store = openIn(dir, {.maxRows = 2});
    ASSERT_TRUE(store);
    for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(store->add(delivery(id, 200)));
  }
  std::string notice;
  auto again = openIn(dir, {}, &notice);
  ASSERT_TRUE(again);
  EXPECT_TRUE(notice.empty()) << notice;
  auto rows = again->list({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().deliveryID, "dlv_three");
  auto full = again->get(rows->front().row);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->requestBody.bytes, R"({"id":"three"})");

  // Query results would be the same with or without the index, so a raw connection looks for it in
  // the schema table.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'deliveries_size'", -1, &st,
                               nullptr),
            SQLITE_OK);
  // count(*) yields a row even when nothing matches, so a missing index shows up as 0 in the next
  // check, not as a failed step.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  // The statement has to be finalized first, because sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(HistoryStore, RepeatedAnswerHeadersKeepEveryValueInOrder) {
  test::TempDir dir;
  auto store = openIn(dir);
  Record r = delivery("cookies", 200);
  r.responseHeaders = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}, {"X-One", "1"}};
  auto row = store->add(r);
  ASSERT_TRUE(row) << row.error().message();
  auto back = store->get(*row);
  ASSERT_TRUE(back && *back);
  const HeaderLines want = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}, {"X-One", "1"}};
  EXPECT_EQ((*back)->responseHeaders, want);
  // Values are collected in iteration order, so this fails if repeated headers come back complete
  // but shuffled.
  std::vector<std::string> order;
  for (const auto& [k, v] : (*back)->responseHeaders) order.push_back(v);
  EXPECT_EQ(order, (std::vector<std::string>{"a=1", "b=2", "c=3", "1"}));
  // Redaction must not merge repeated names: three cookies stay three entries.
  auto shown = redactHeaders((*back)->responseHeaders);
  EXPECT_EQ(shown.count("Set-Cookie"), 3u);
}

TEST(HistoryStore, KeepsWhyARequestCannotBeSentAsRecorded) {
  test::TempDir dir;
  auto store = openIn(dir);
  Record r = delivery("badheader", 0);
  // Sent as it is, the CR LF would end this header line and begin another. The store keeps the
  // value unchanged, with the reason for not sending it beside it.
  r.requestHeaders = {{"X-Note", "a\r\nX-Injected: 1"}};
  r.notSendable = "invalid header field value for \"X-Note\"";
  auto row = store->add(r);
  ASSERT_TRUE(row);
  auto back = store->get(*row);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->notSendable, r.notSendable);
  EXPECT_EQ((*back)->requestHeaders, r.requestHeaders);
  auto listed = store->list({});
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().notSendable, r.notSendable);
}

TEST(HistoryStore, DeliveriesNotRecordedAreCountedUntilCleared) {
  test::TempDir dir;
  auto store = openIn(dir);
  EXPECT_EQ(store->notRecorded().value_or(-1), 0);
  std::vector<Record> batch{delivery("a", 200)};
  // The second argument is how many deliveries went unrecorded. The numbers add up in the file, 5
  // + 2 = 7, so a store opened separately reads the same total.
  ASSERT_TRUE(store->add(batch, 5));
  batch = {delivery("b", 200)};
  ASSERT_TRUE(store->add(batch, 2));
  auto other = openIn(dir);  // another process sees the count
  EXPECT_EQ(other->notRecorded().value_or(-1), 7);
  ASSERT_TRUE(store->clear(ClearFilter{.endpoint = "stripe"}));  // a part: the count stays
  EXPECT_EQ(other->notRecorded().value_or(-1), 7);
  batch = {delivery("c", 200)};
  // The total is 8 at this point. Clearing with an empty filter then removes the rows and sets the
  // count back to 0.
  ASSERT_TRUE(store->add(batch, 1));
  ASSERT_TRUE(store->clear(ClearFilter{}));
  EXPECT_EQ(other->notRecorded().value_or(-1), 0);
}

// Files of every earlier version gain the newer columns once, whichever
// build opens them first; opening again changes nothing.
TEST(HistoryStore, NewerColumnsAreAddedToAnExistingFileOnce) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    auto store = openIn(dir);
    ASSERT_TRUE(store->add(delivery("old", 200)));
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Dropping the column and the table turns a current file into one that lacks both.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE deliveries DROP COLUMN not_sendable; DROP TABLE counters", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The first pass must add what is missing, and the second must find it there and not add it
  // again. Each pass writes one row, so the list holds 1 and then 2. Storing notSendable relies on
  // the restored column.
  for (int i = 0; i < 2; ++i) {
    auto store = openIn(dir);
    ASSERT_TRUE(store);
    auto rows = store->list({});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(1 + i));
    Record r = delivery("new" + std::to_string(i), 0);
    r.notSendable = "why";
    ASSERT_TRUE(store->add(r));
  }
}

// Damage inside the file (not in its header) lets it open; the first write
// that reaches it finds it, and the file goes aside as it would at opening.
TEST(HistoryStore, AWriteThatFindsTheFileDamagedStartsANewOne) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    // The inner scope closes the store, so the file is overwritten while no connection has it
    // open.
    auto store = openIn(dir);
    // Forty bodies of 6000 bytes make 240,000 bytes, well above the 65,536 the size check below
    // asks for, so there is plenty of data past the first page to damage.
    for (int i = 0; i < 40; ++i) {
      Record r = delivery("d" + std::to_string(i), 200);
      r.requestBody = storedBody(std::string(6000, 'q'));
      ASSERT_TRUE(store->add(r));
    }
  }
  {
    // Every page after the first (which holds the header and the schema).
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    ASSERT_GT(size, 16384u * 4);
    f.seekp(16384);
    // The junk covers exactly the bytes from 16384 to the end, so the file keeps its length and
    // its first page, and only the later contents are wrong.
    const std::string junk(size - 16384, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::string notice;
  auto store = openIn(dir, {}, &notice);
  ASSERT_TRUE(store);
  EXPECT_TRUE(notice.empty()) << notice;  // opening did not see it
  // The add that meets the damage still succeeds: its record goes into the new file and the caller
  // sees no error, only the notice.
  auto row = store->add(delivery("after", 200));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_NE(notice.find("was damaged"), std::string::npos) << notice;
  // This is SQLite's own text for a corrupt file, passed on in the notice next to the name the
  // file was moved to.
  EXPECT_NE(notice.find("database disk image is malformed"), std::string::npos) << notice;
  EXPECT_NE(notice.find(".broken-"), std::string::npos) << notice;
  // Only the new record is counted; the 40 earlier rows stay in the file that was set aside.
  EXPECT_EQ(store->count().value_or(-1), 1);
  ASSERT_TRUE(store->add(delivery("later", 200)));
  EXPECT_EQ(store->count().value_or(-1), 2);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("history.db.broken-")) ++aside;
  }
  EXPECT_GE(aside, 1);
}

// A folder nobody may write (a read-only mount stops root too): the
// history in it is read, and writing says why it cannot.
TEST(HistoryStore, AHistoryInAReadOnlyFolderIsStillRead) {
  test::TempDir outer;
  const std::string dir = outer.file("config");
  std::filesystem::create_directory(dir);
  test::SmallDisk disk(dir, 4 << 20);
  // There are two ways to get a read-only folder. A small mounted disk works for any user; without
  // one the test falls back to permission bits, which do not stop root, so root skips.
  const bool mounted = disk.mounted();
  if (!mounted && test::isRoot()) GTEST_SKIP() << disk.why();
  if (!mounted && !test::hasPermissionBits()) GTEST_SKIP() << "no permission bits to make a folder read-only";
  const std::string path = historyPath(dir);
  {
    // The store is closed at the end of this block, so the folder turns read-only with no writer
    // open.
    auto store = Store::open(path);
    ASSERT_TRUE(store);
    for (const char* id : {"one", "two", "three"}) ASSERT_TRUE((*store)->add(delivery(id, 200)));
  }
  if (mounted) {
    ASSERT_TRUE(disk.makeReadOnly());
  } else {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    // The execute bit stays because without it the file inside the folder could not be reached at
    // all.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->readOnly());
  auto rows = (*store)->list({});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  auto one = (*store)->resolve("dlv_three");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->requestBody.bytes, R"({"id":"three"})");
  // Writing must come back as a failed result, with the store still open for reading.
  EXPECT_FALSE((*store)->add(delivery("four", 200)));
  // A file cannot be deleted from a folder without write permission, so the folder gets it back
  // before the test ends.
  if (!mounted) std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

TEST(HistoryRedaction, HidesSecretHeadersOnly) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Names match in any case, and a similar word is not enough: "Cookies-Enabled" and "Api-Version"
  // stay visible although "Cookie" and "X-Api-Key" are hidden.
  const Case cases[] = {
      {"Authorization", true},   {"proxy-authorization", true}, {"Cookie", true},
      {"Set-Cookie", true},      {"X-Hub-Signature-256", true}, {"X-Api-Key", true},
      {"X-Gitlab-Token", true},  {"X-Client-Secret", true},     {"Content-Type", false},
      {"X-Request-Id", false},   {"Cookies-Enabled", false},    {"Api-Version", false},
      {"X-Shopify-Hmac-Sha256", true}, {"X-Apikey", true},        {"X-Auth-Key", true},
      {"X-Access-Key", true},    {"Password", true},            {"Stripe-Signature", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretHeader(c.name), c.secret) << c.name;
  // Only the value is replaced. The header name stays, so a reader can still see that it was sent.
  auto shown = redactHeaders({{"Authorization", "Bearer x"}, {"Accept", "*/*"}});
  EXPECT_EQ(shown["Authorization"], "[redacted]");
  EXPECT_EQ(shown["Accept"], "*/*");
}

}  // namespace
}  // namespace zv::history

namespace zv::history {
namespace {

// A file of the current version written before the signature column existed
// gains it (once, however often it is opened) and keeps its rows.
TEST(HistoryStore, AFileWithoutTheSignatureColumnGainsIt) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    auto store = openIn(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add(delivery("before", 200)));
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE deliveries DROP COLUMN signature", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Record checked = delivery("after", 200);
  checked.signature = {"mismatch", "stripe", "Stripe-Signature does not match the secret of stripe"};
  // The first pass adds the column and writes the checked record; the second only opens the file,
  // to show that a column already there does no harm. The open after the loop reads the result.
  for (int open = 0; open < 2; ++open) {
    auto store = openIn(dir);
    ASSERT_TRUE(store);
    if (open == 0) {
      ASSERT_TRUE(store->add(checked));
    }
  }
  auto store = openIn(dir);
  auto rows = store->list({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).signature, checked.signature);  // the list has it, for its column
  // The row from before the column existed reads back with an empty verdict, not as an error.
  EXPECT_TRUE(rows->at(1).signature.verdict.empty());
  auto full = store->get(rows->at(0).row);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->signature, checked.signature);
  EXPECT_EQ((*full)->requestBody.bytes, checked.requestBody.bytes);
}

}  // namespace
}  // namespace zv::history
