#include "history/held_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history/redelivery.h"
#include "history/store.h"
#include "support/run_binary.h"

namespace zv::history {
namespace {

Record failedDelivery(std::string id) {
  Record r;
  r.deliveryID = id;
  r.eventID = "evt_" + id;
  r.method = "POST";
  r.path = "/orders";
  r.target = "http://127.0.0.1:3000";
  r.receivedAtMs = 1'700'000'000'000;
  r.error = "Couldn't connect to server";
  return r;
}

HeldDelivery held(std::string id, std::int64_t receivedAtMs) {
  HeldDelivery d;
  d.deliveryID = std::move(id);
  d.eventID = "evt_" + d.deliveryID;
  d.receivedAtMs = receivedAtMs;
  d.heldAtMs = receivedAtMs + 30000;
  d.method = "POST";
  d.path = "/orders";
  d.target = "http://127.0.0.1:3000";
  d.headers = {{"Content-Type", "application/json"}};
  d.body = std::string("{\"n\":1}\0binary", 14);
  return d;
}

struct Opened {
  std::unique_ptr<Store> store;
  std::unique_ptr<HeldStore> held;
};

Opened openBoth(const test::TempDir& dir) {
  auto store = Store::open(historyPath(dir.path()));
  EXPECT_TRUE(store) << store.error().message();
  auto h = HeldStore::open(historyPath(dir.path()));
  EXPECT_TRUE(h) << h.error().message();
  return {store ? std::move(*store) : nullptr, h ? std::move(*h) : nullptr};
}

void exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(HeldStore, KeepsDeliveriesWholeInArrivalOrderAndClaimsEachOnce) {
  test::TempDir dir;
  auto o = openBoth(dir);
  ASSERT_TRUE(o.held);
  HeldDelivery later = held("dlv_later", 2000), earlier = held("dlv_earlier", 1000);
  ASSERT_TRUE(o.held->hold(later));
  ASSERT_TRUE(o.held->hold(earlier));
  auto all = o.held->held();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], earlier);  // every field, the body's bytes included
  EXPECT_EQ((*all)[1].deliveryID, "dlv_later");

  EXPECT_EQ(o.held->claim(earlier.id).value(), true);
  EXPECT_EQ(o.held->claim(earlier.id).value(), false);  // another process cannot have it too
  EXPECT_EQ(o.held->held()->size(), 1u);
  EXPECT_EQ(o.held->countHeld().value(), 2);            // claimed still counts as held
  ASSERT_TRUE(o.held->unclaim(earlier.id));             // the server was still down
  EXPECT_EQ(o.held->held()->size(), 2u);

  EXPECT_EQ(o.held->giveUp(later.id, "held longer than 15m0s").value(), true);
  EXPECT_EQ(o.held->giveUp(later.id, "again").value(), false);
  auto gone = o.held->byDeliveryID("dlv_later");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->state, held_state::givenUp);
  EXPECT_EQ((*gone)->reason, "held longer than 15m0s");
  EXPECT_EQ(o.held->countHeld().value(), 1);
}

TEST(HeldStore, AClaimLeftByAProcessThatEndedCountsAsHeldAgain) {
  test::TempDir dir;
  auto o = openBoth(dir);
  HeldDelivery d = held("dlv_1", 1000);
  ASSERT_TRUE(o.held->hold(d));
  ASSERT_TRUE(o.held->claim(d.id).value());
  EXPECT_TRUE(o.held->held(60000)->empty());  // a fresh claim is someone's
  EXPECT_EQ(o.held->held(-1)->size(), 1u);    // an old one is nobody's
}

TEST(HeldStore, ARedeliveryIsANewRowLinkedToTheFirstAndTheHeldListEmpties) {
  test::TempDir dir;
  auto o = openBoth(dir);
  auto first = o.store->add(failedDelivery("dlv_abcdef12"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(o.store->add(failedDelivery("dlv_other123")));
  HeldDelivery d = held("dlv_abcdef12", 1000);
  ASSERT_TRUE(o.held->hold(d));

  auto list = o.store->list(Filter{.statusClass = "held"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].row, *first);
  EXPECT_EQ((*list)[0].hold, "held");

  ASSERT_TRUE(o.held->claim(d.id).value());
  forward::ForwardResult answered;
  answered.outcome = forward::ForwardResult::Outcome::response;
  answered.status = 200;
  answered.body = "ok";
  auto row = recordRedelivery(*o.store, *o.held, d, answered);
  ASSERT_TRUE(row) << row.error().message();
  auto again = o.store->get(*row);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->redeliveryOf, *first);
  EXPECT_EQ((*again)->status, 200);
  EXPECT_EQ((*again)->requestBody.bytes, d.body);
  EXPECT_EQ((*again)->hold, "");
  EXPECT_EQ(o.store->get(*first).value()->hold, "redelivered");
  EXPECT_TRUE(o.store->list(Filter{.statusClass = "held"})->empty());
  // Its ID still names the first row, not two.
  auto byID = o.store->resolve("dlv_abcdef12");
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(byID->row, *first);

  // Settled, it keeps no copy of the request; once the history's caps have
  // dropped its row, the next start forgets it.
  auto settled = o.held->byDeliveryID("dlv_abcdef12");
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((*settled)->state, held_state::redelivered);
  EXPECT_TRUE((*settled)->body.empty());
  EXPECT_TRUE((*settled)->headers.empty());
  o.held.reset();
  exec(historyPath(dir.path()), "DELETE FROM deliveries WHERE delivery_id = 'dlv_abcdef12'");
  auto reopened = HeldStore::open(historyPath(dir.path()));
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_FALSE((*reopened)->byDeliveryID("dlv_abcdef12").value());
}

TEST(HeldStore, AHistoryFromBeforeGetsItsTablesBesideOtherAddedColumns) {
  test::TempDir dir;
  const std::string path = historyPath(dir.path());
  {
    auto o = openBoth(dir);
    ASSERT_TRUE(o.store->add(failedDelivery("dlv_old00001")));
  }
  // As an older program left it, with a column another change added.
  exec(path, "DROP TABLE held_deliveries; ALTER TABLE deliveries DROP COLUMN redelivery_of; "
             "ALTER TABLE deliveries ADD COLUMN verdict TEXT NOT NULL DEFAULT ''");
  for (int open = 0; open < 2; ++open) {  // and opening it again changes nothing
    auto o = openBoth(dir);
    ASSERT_TRUE(o.store && o.held);
    auto rows = o.store->list(Filter{});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].redeliveryOf, 0);
    HeldDelivery d = held("dlv_old00001", 1000);
    EXPECT_TRUE(o.held->hold(d));
  }
  auto o = openBoth(dir);
  EXPECT_EQ(o.held->countHeld().value(), 2);
}

}  // namespace
}  // namespace zv::history
