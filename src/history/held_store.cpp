/*
 * Keeps webhook requests that could not be delivered in a table of the SQLite history file and
 * moves each one through a set of states. A row is inserted as held, claimed as redelivering
 * before it is sent, and then either settled or put back to held. Each state change is an UPDATE
 * that also names the state it expects, so when processes compete for a row one succeeds and the
 * others change nothing. The batch methods run the single-row ones inside one transaction, and
 * SQLite failures come back to the caller as Result errors.
 */
#include "history/held_store.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/platform/platform.h"
#include "sqlite/statement.h"

namespace zv::history {

namespace {

// IF NOT EXISTS makes a rerun harmless, but it adds no column to a table that already exists;
// ensureHeldSchema does that separately. AUTOINCREMENT keeps ids from being reused, so an id
// remembered after its row is deleted cannot match a newer delivery.
constexpr const char* heldSchema = R"sql(
CREATE TABLE IF NOT EXISTS held_deliveries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  state TEXT NOT NULL,
  delivery_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  endpoint_name TEXT NOT NULL,
  relay_rule TEXT NOT NULL,
  local_rule TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  held_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  target TEXT NOT NULL,
  reason TEXT NOT NULL,
  redelivery_row INTEGER NOT NULL,
  claimed_by INTEGER NOT NULL DEFAULT 0,
  headers TEXT NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS held_deliveries_delivery ON held_deliveries(delivery_id);
CREATE INDEX IF NOT EXISTS held_deliveries_state ON held_deliveries(state, id);
)sql";

// heldFrom reads these by position, so a change in the order or number of columns here must be
// made there too.
constexpr const char* heldColumns =
    "id, state, delivery_id, event_id, endpoint_id, endpoint_name, relay_rule, local_rule, received_at, held_at, "
    "method, path, target, reason, redelivery_row, headers, body";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SQLite leaves the handle null when it could not even allocate it, and then there is no
// connection to ask for a message.
Error dbError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("held deliveries: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// Statements with this store's error texts.
class Query : public sqlite::Statement {
 public:
  Query(sqlite3* db, const std::string& sql) : sqlite::Statement(db, sql, dbError) {}
};

Result<void> run(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    // The message belongs to SQLite and is copied before this frees it; freeing null does nothing.
    sqlite3_free(err);
    return fail(Error("held deliveries: " + text));
  }
  return {};
}

Result<bool> hasColumn(sqlite3* db, const char* table, std::string_view column) {
  Query q(db, fmt::format("PRAGMA table_info({})", table).c_str());
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    if (q.column(1) == column) return true;
  }
}

std::string headersText(const std::map<std::string, std::string>& headers) {
  json j = json::object();
  for (const auto& [k, v] : headers) j[k] = v;
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; by default dump
  // would throw on them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, std::string> headersFrom(const std::string& text) {
  std::map<std::string, std::string> out;
  // Exceptions are off here: malformed text gives a discarded value, which is no object, and so
  // yields an empty map.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

HeldDelivery heldFrom(const Query& q) {
  HeldDelivery d;
  int c = 0;
  d.id = q.number(c++);
  d.state = q.column(c++);
  d.deliveryID = q.column(c++);
  d.eventID = q.column(c++);
  d.endpointID = q.column(c++);
  d.endpointName = q.column(c++);
  d.relayRule = q.column(c++);
  d.localRule = q.column(c++);
  d.receivedAtMs = q.number(c++);
  d.heldAtMs = q.number(c++);
  d.method = q.column(c++);
  d.path = q.column(c++);
  d.target = q.column(c++);
  d.reason = q.column(c++);
  d.redeliveryRow = q.number(c++);
  d.headers = headersFrom(q.column(c++));
  d.body = q.column(c++);
  return d;
}

// Changes the state of one delivery when it is in `from`; whether it was.
Result<bool> changeState(sqlite3* db, std::int64_t id, std::string_view from, std::string_view to, std::int64_t row,
                  std::string_view reason) {
  // Once settled, a delivery is never sent from here again: its copy of the
  // request goes, so that settled rows stay small (the history row keeps
  // the request).
  const bool settled = to == held_state::redelivered || to == held_state::givenUp;
  // Both statements take the same six parameters in the same order, so one chain of binds serves
  // either. claimed_by is left as it was: held() reads it only on redelivering rows, and claim()
  // overwrites it.
  Query q(db, settled ? "UPDATE held_deliveries SET state = ?, changed_at = ?, redelivery_row = ?, reason = ?, "
                        "headers = '{}', body = x'' WHERE id = ? AND state = ?"
                      : "UPDATE held_deliveries SET state = ?, changed_at = ?, redelivery_row = ?, reason = ? "
                        "WHERE id = ? AND state = ?");
  q.text(to).integer(nowMs()).integer(row).text(reason).integer(id).text(from);
  if (auto r = q.step(); !r) return fail(r.error());
  // The id is the primary key, so this is 1 or 0; 0 means the row is gone or was not in `from`.
  return sqlite3_changes(db) > 0;
}

}  // namespace

Result<void> ensureHeldSchema(sqlite3* db) {
  auto table = hasColumn(db, "held_deliveries", "claimed_by");
  auto link = hasColumn(db, "deliveries", "redelivery_of");
  // The usual case ends here without taking the write lock. A failed check falls through too, and
  // the checks inside the transaction report the error.
  if (table && link && *table && *link) return {};
  // Another process may be adding the same: one at a time, and look again.
  if (auto r = run(db, "BEGIN IMMEDIATE"); !r) return r;
  auto done = [&]() -> Result<void> {
    if (auto r = run(db, heldSchema); !r) return r;
    auto claimedBy = hasColumn(db, "held_deliveries", "claimed_by");
    if (!claimedBy) return fail(claimedBy.error());
    if (!*claimedBy) {
      if (auto r = run(db, "ALTER TABLE held_deliveries ADD COLUMN claimed_by INTEGER NOT NULL DEFAULT 0"); !r) return r;
    }
    auto has = hasColumn(db, "deliveries", "redelivery_of");
    if (!has) return fail(has.error());
    // Existing rows get 0, which originalRow reads as "not a redelivery". The deliveries table
    // must exist by now, or this ALTER fails and everything above is rolled back.
    if (!*has) return run(db, "ALTER TABLE deliveries ADD COLUMN redelivery_of INTEGER NOT NULL DEFAULT 0");
    return {};
  }();
  if (!done) {
    (void)run(db, "ROLLBACK");
    return done;
  }
  return run(db, "COMMIT");
}

HeldStore::~HeldStore() { sqlite3_close(db_); }

Result<std::unique_ptr<HeldStore>> HeldStore::open(const std::string& path) {
  std::unique_ptr<HeldStore> s(new HeldStore());
  // Without the CREATE flag a missing file is an error, not a new empty database. NOMUTEX leaves
  // the connection unlocked, so two threads must not use one store at the same time. On failure
  // the handle may still be set, and the destructor closes it.
  if (sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return fail(dbError(s->db_, "open " + path));
  }
  // A lock held by another process is waited for up to five seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(s->db_, 5000);
  if (auto r = run(s->db_, "PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  // Store::open has added the tables already; a file made by an older
  // program and opened here first gets them now.
  if (auto r = ensureHeldSchema(s->db_); !r) return fail(r.error());
  // Settled deliveries whose history row the caps have dropped tell nothing
  // any more; without this the table would grow past the history's caps.
  if (auto r = run(s->db_,
                   "DELETE FROM held_deliveries WHERE state IN ('redelivered', 'given_up') AND delivery_id NOT IN "
                   "(SELECT delivery_id FROM deliveries)");
      !r) {
    return fail(r.error());
  }
  return s;
}

Result<void> HeldStore::hold(HeldDelivery& d) {
  Query q(db_,
          "INSERT INTO held_deliveries(state, delivery_id, event_id, endpoint_id, endpoint_name, relay_rule, "
          "local_rule, received_at, held_at, changed_at, method, path, target, reason, redelivery_row, headers, body) "
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Whatever state the caller had set is replaced, so the row and `d` agree.
  d.state = held_state::held;
  q.text(d.state).text(d.deliveryID).text(d.eventID).text(d.endpointID).text(d.endpointName).text(d.relayRule);
  // The binds follow the column list above; nowMs() fills changed_at, which has no field in
  // HeldDelivery.
  q.text(d.localRule).integer(d.receivedAtMs).integer(d.heldAtMs).integer(nowMs()).text(d.method).text(d.path);
  q.text(d.target).text(d.reason).integer(d.redeliveryRow).text(headersText(d.headers)).blob(d.body);
  if (auto r = q.step(); !r) return fail(r.error());
  // The last rowid is kept per connection, so inserts by other processes cannot change it.
  d.id = sqlite3_last_insert_rowid(db_);
  return {};
}

Result<std::vector<HeldDelivery>> HeldStore::held(std::int64_t staleClaimMs) {
  // Claims of processes that ended (killed while sending, say) are nobody's.
  std::vector<std::int64_t> orphaned;
  {
    // The inner scope ends this read before the updates below; the ids are collected first so that
    // rows do not change under the running SELECT.
    Query claims(db_, "SELECT id, claimed_by, changed_at FROM held_deliveries WHERE state = 'redelivering'");
    for (;;) {
      auto row = claims.step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto by = static_cast<int>(claims.number(1));
      const bool ours = by == platform::processId();
      // claim() sets changed_at, so this measures the claim's age. With the default 60000, a claim
      // made at 1000000 still stands at 1060000 and lapses at 1060001. The age limit applies to
      // this process's own claims as well.
      if ((!ours && !platform::processRunning(by)) || claims.number(2) < nowMs() - staleClaimMs) {
        orphaned.push_back(claims.number(0));
      }
    }
  }
  for (auto id : orphaned) {
    // A row settled since it was read no longer matches and stays settled; the false result is no
    // error.
    if (auto r = changeState(db_, id, held_state::redelivering, held_state::held, 0, ""); !r) return fail(r.error());
  }
  Query q(db_, fmt::format("SELECT {} FROM held_deliveries WHERE state = 'held' ORDER BY received_at, id", heldColumns)
                   .c_str());
  std::vector<HeldDelivery> out;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(heldFrom(q));
  }
}

Result<std::int64_t> HeldStore::countHeld() const {
  // Claimed deliveries count too, since a refused one goes back to held.
  Query q(db_, "SELECT count(*) FROM held_deliveries WHERE state IN ('held', 'redelivering')");
  auto row = q.step();
  if (!row) return fail(row.error());
  return *row ? q.number(0) : 0;
}

Result<bool> HeldStore::claim(std::int64_t id) {
  // Marked with this process, so that a claim left by one that ended is
  // seen to be nobody's.
  Query q(db_, "UPDATE held_deliveries SET state = 'redelivering', changed_at = ?, claimed_by = ? "
               "WHERE id = ? AND state = 'held'");
  q.integer(nowMs()).integer(platform::processId()).integer(id);
  if (auto r = q.step(); !r) return fail(r.error());
  return sqlite3_changes(db_) > 0;
}

namespace {
// Runs `work` in one transaction, rolled back when it fails.
Result<void> inTransaction(sqlite3* db, const std::function<Result<void>()>& work) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens before any
  // work is done. SQLite transactions do not nest, so `work` must not begin one itself.
  if (auto r = run(db, "BEGIN IMMEDIATE"); !r) return r;
  auto done = work();
  if (!done) {
    (void)run(db, "ROLLBACK");
    return done;
  }
  return run(db, "COMMIT");
}
}  // namespace

Result<std::vector<std::int64_t>> HeldStore::claimMany(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> claimed;
  auto done = inTransaction(db_, [&]() -> Result<void> {
    for (auto id : ids) {
      auto r = claim(id);
      if (!r) return fail(r.error());
      if (*r) claimed.push_back(id);
    }
    return {};
  });
  // After a rollback none of the claims stand, so the collected ids are dropped with the error. On
  // success, asking for 4, 7 and 9 when 7 was already released returns 4 and 9.
  if (!done) return fail(done.error());
  return claimed;
}

Result<void> HeldStore::unclaimMany(const std::vector<std::int64_t>& ids) {
  return inTransaction(db_, [&]() -> Result<void> {
    for (auto id : ids) {
      if (auto r = unclaim(id); !r) return r;
    }
    return {};
  });
}

Result<void> HeldStore::settleRedelivered(const std::vector<Settled>& done) {
  return inTransaction(db_, [&]() -> Result<void> {
    for (const auto& s : done) {
      // Without both rows there is nothing to link, but the delivery is still settled. For id 5,
      // row 40 and originalRow 12, history row 40 gets redelivery_of 12 and held row 5 gets
      // redelivery_row 40.
      if (s.row != 0 && s.originalRow != 0) {
        if (auto r = linkRedelivery(s.row, s.originalRow); !r) return r;
      }
      if (auto r = settle(s.id, held_state::redelivered, s.row); !r) return r;
    }
    return {};
  });
}

// Succeeds even when the row was not claimed; it is then left alone.
Result<void> HeldStore::unclaim(std::int64_t id) {
  auto r = changeState(db_, id, held_state::redelivering, held_state::held, 0, "");
  if (!r) return fail(r.error());
  return {};
}

Result<void> HeldStore::settle(std::int64_t id, std::string_view state, std::int64_t redeliveryRow,
                               std::string_view reason) {
  // Only a claimed row is settled, and one in any other state is left as it is without an error.
  // The request's copy is erased only for redelivered and given_up.
  auto r = changeState(db_, id, held_state::redelivering, state, redeliveryRow, reason);
  if (!r) return fail(r.error());
  return {};
}

Result<bool> HeldStore::giveUp(std::int64_t id, std::string_view reason) {
  // Starts from held, so a delivery that is being sent gives false and is not touched.
  return changeState(db_, id, held_state::held, held_state::givenUp, 0, reason);
}

Result<std::optional<HeldDelivery>> HeldStore::byDeliveryID(std::string_view deliveryID) const {
  // One delivery ID may have several rows, and the highest id is the latest. A settled row comes
  // back with empty headers and body.
  Query q(db_, fmt::format("SELECT {} FROM held_deliveries WHERE delivery_id = ? ORDER BY id DESC LIMIT 1",
                           heldColumns).c_str());
  q.text(deliveryID);
  auto row = q.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<HeldDelivery>();
  return std::optional<HeldDelivery>(heldFrom(q));
}

Result<std::int64_t> HeldStore::originalRow(std::string_view deliveryID) const {
  // Rows already linked as redeliveries are skipped, so the lowest id left is the first recording.
  Query q(db_, "SELECT id FROM deliveries WHERE delivery_id = ? AND redelivery_of = 0 ORDER BY id LIMIT 1");
  q.text(deliveryID);
  auto row = q.step();
  if (!row) return fail(row.error());
  return *row ? q.number(0) : 0;
}

// A `row` that no longer exists changes nothing and still counts as success.
Result<void> HeldStore::linkRedelivery(std::int64_t row, std::int64_t originalRow) {
  Query q(db_, "UPDATE deliveries SET redelivery_of = ? WHERE id = ?");
  q.integer(originalRow).integer(row);
  if (auto r = q.step(); !r) return fail(r.error());
  return {};
}

}  // namespace zv::history
