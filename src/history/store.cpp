#include "history/store.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "history/held_store.h"

namespace zv::history {

namespace {

// "zvhi": marks a file as ours, so that a foreign database is never written to.
constexpr std::int64_t applicationID = 0x7a766869;
constexpr std::int64_t schemaVersion = 2;
// Per row, besides bodies and headers: the other columns and the b-tree's own.
constexpr std::int64_t rowOverhead = 256;

// Small columns first, headers and bodies last: reading a row's summary (a
// list, the size cap) never walks a body's overflow pages.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS deliveries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  origin TEXT NOT NULL,
  replay_of INTEGER NOT NULL,
  delivery_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  endpoint_name TEXT NOT NULL,
  relay_rule TEXT NOT NULL,
  local_rule TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  target TEXT NOT NULL,
  url TEXT NOT NULL,
  request_size INTEGER NOT NULL,
  request_cut INTEGER NOT NULL,
  status INTEGER NOT NULL,
  response_size INTEGER NOT NULL,
  response_cut INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  error TEXT NOT NULL,
  stored_bytes INTEGER NOT NULL,
  request_headers TEXT NOT NULL,
  response_headers TEXT NOT NULL,
  request_body BLOB NOT NULL,
  response_body BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS deliveries_received ON deliveries(received_at);
)sql";

// The size cap sums stored_bytes newest first after every batch: from this
// index, a few pages, instead of every row's page. Version 1 files lack it.
constexpr const char* sizeIndex = "CREATE INDEX IF NOT EXISTS deliveries_size ON deliveries(id, stored_bytes)";

// Free pages are handed back to the system once they hold this much; fewer
// are reused by the next rows, and moving pages on every write costs more.
constexpr std::int64_t vacuumFreeBytes = 4 << 20;

constexpr const char* summaryColumns =
    "id, origin, replay_of, delivery_id, event_id, endpoint_id, endpoint_name, relay_rule, local_rule, "
    "received_at, method, path, target, url, request_size, request_cut, status, response_size, response_cut, "
    "duration_ms, error, redelivery_of, "
    "CASE WHEN redelivery_of = 0 THEN coalesce((SELECT state FROM held_deliveries h WHERE h.delivery_id = "
    "deliveries.delivery_id ORDER BY h.id DESC LIMIT 1), '') ELSE '' END";
constexpr const char* detailColumns = "request_headers, request_body, response_headers, response_body";

Error storeError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("history: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Ready to run again with new values.
  void reset() {
    sqlite3_reset(stmt_);
    index_ = 0;
  }
  Statement& text(std::string_view s) {
    sqlite3_bind_text(stmt_, ++index_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& blob(std::string_view b) {
    sqlite3_bind_blob(stmt_, ++index_, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(std::int64_t n) {
    sqlite3_bind_int64(stmt_, ++index_, n);
    return *this;
  }
  // True for a row, false when done; an error ends as an error.
  Result<bool> step() {
    if (stmt_ == nullptr) return fail(storeError(db_, "prepare"));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(storeError(db_, "query"));
  }
  std::string column(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::int64_t number(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return fail(Error("history: " + text));
  }
  return {};
}

Result<std::int64_t> scalar(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  auto row = st.step();
  if (!row) return fail(row.error());
  return *row ? st.number(0) : 0;
}

std::string headersText(const std::map<std::string, std::string>& headers) {
  json j = json::object();
  for (const auto& [k, v] : headers) j[k] = v;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, std::string> headersFrom(const std::string& text) {
  std::map<std::string, std::string> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Record summaryFrom(const Statement& st) {
  Record r;
  int c = 0;
  r.row = st.number(c++);
  r.origin = st.column(c++) == "replay" ? Origin::replay : Origin::relay;
  r.replayOf = st.number(c++);
  r.deliveryID = st.column(c++);
  r.eventID = st.column(c++);
  r.endpointID = st.column(c++);
  r.endpointName = st.column(c++);
  r.relayRule = st.column(c++);
  r.localRule = st.column(c++);
  r.receivedAtMs = st.number(c++);
  r.method = st.column(c++);
  r.path = st.column(c++);
  r.target = st.column(c++);
  r.url = st.column(c++);
  r.requestBody.size = st.number(c++);
  r.requestBody.truncated = st.number(c++) != 0;
  r.status = st.number(c++);
  r.responseBody.size = st.number(c++);
  r.responseBody.truncated = st.number(c++) != 0;
  r.durationMs = st.number(c++);
  r.error = st.column(c++);
  r.redeliveryOf = st.number(c++);
  r.hold = st.column(c++);
  return r;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The database and the files SQLite keeps beside it go aside together.
Result<std::string> moveAside(const std::string& path) {
  std::string aside = path + ".broken-" + timestamp();
  if (auto moved = platform::renamePath(path, aside); !moved) return fail(moved.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    if (platform::fileExists(companion)) (void)platform::renamePath(companion, aside + suffix);
  }
  return aside;
}

struct Unusable {
  std::string reason;
};

}  // namespace

bool validStatusClass(std::string_view s) {
  return s == "2xx" || s == "3xx" || s == "4xx" || s == "5xx" || s == "failed" || s == "held";
}

std::string historyPath(const std::string& configDir) { return joinPath({configDir, "history.db"}); }

Store::~Store() { sqlite3_close(db_); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path, Caps caps,
                                           const std::function<void(const std::string&)>& notice) {
  if (auto dir = platform::makeDirs(dirName(path), 0700); !dir) return fail(dir.error());
  for (int attempt = 0;; ++attempt) {
    // SQLite would create the file with the umask's mode; it must be ours alone.
    if (!platform::fileExists(path)) {
      if (auto made = platform::writeFile(path, "", 0600); !made) return fail(made.error());
    }
    std::unique_ptr<Store> store(new Store());
    store->path_ = path;
    store->caps_ = caps;
    int rc = sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Result<void> ready = rc == SQLITE_OK ? store->prepare() : fail(storeError(store->db_, "open " + path));
    if (ready) {
      auto pageSize = scalar(store->db_, "PRAGMA page_size");
      store->vacuumPages_ = vacuumFreeBytes / (pageSize && *pageSize > 0 ? *pageSize : 4096);
      return store;
    }
    int code = store->db_ ? sqlite3_errcode(store->db_) : rc;
    const bool unusable = store->foreign_ || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    if (!unusable || attempt > 0) return fail(ready.error());
    store.reset();  // closes the file before it moves
    auto aside = moveAside(path);
    if (!aside) return failWrap("history: cannot move the unusable " + path + " aside", aside.error());
    if (notice) {
      notice(fmt::format("history: {} was unusable ({}); moved it to {} and started a new history", path,
                         ready.error().message(), *aside));
    }
  }
}

Result<void> Store::prepare() {
  sqlite3_busy_timeout(db_, 5000);
  // With the write-ahead log, a commit that skips the sync can only be lost
  // to a power failure, never corrupt the file; a history can afford that.
  if (auto r = exec(db_, "PRAGMA synchronous=NORMAL"); !r) return r;
  auto app = scalar(db_, "PRAGMA application_id");
  if (!app) return fail(app.error());
  if (*app == applicationID) {
    if (auto r = exec(db_, "PRAGMA journal_mode=WAL"); !r) return r;
    auto version = scalar(db_, "PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version >= schemaVersion) return ensureHeldSchema(db_);
    if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) return r;
    auto upgraded = exec(db_, fmt::format("{}; PRAGMA user_version={}", sizeIndex, schemaVersion).c_str());
    if (!upgraded) {
      (void)exec(db_, "ROLLBACK");
      return upgraded;
    }
    if (auto r = exec(db_, "COMMIT"); !r) return r;
    return ensureHeldSchema(db_);
  }
  auto objects = scalar(db_, "SELECT count(*) FROM sqlite_master");
  if (!objects) return fail(objects.error());
  if (*app != 0 || *objects != 0) {
    foreign_ = true;
    return fail("not a zendrova history");
  }
  // A new file. Space freed by the caps goes back to the system. Pages of
  // 16 KiB hold a typical delivery whole: no overflow chain to write, or to
  // read back when the caps drop it (a quarter less work per row).
  if (auto r = exec(db_, "PRAGMA page_size=16384"); !r) return r;
  if (auto r = exec(db_, "PRAGMA auto_vacuum=INCREMENTAL"); !r) return r;
  if (auto r = exec(db_, "PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) return r;
  // Another process may have set it up meanwhile.
  auto again = scalar(db_, "PRAGMA application_id");
  if (again && *again != applicationID) {
    auto made = exec(db_, schema);
    if (made) made = exec(db_, sizeIndex);
    if (made) made = exec(db_, fmt::format("PRAGMA application_id={}; PRAGMA user_version={}", applicationID,
                                           schemaVersion).c_str());
    if (!made) {
      (void)exec(db_, "ROLLBACK");
      return made;
    }
  }
  if (auto r = exec(db_, "COMMIT"); !r) return r;
  return ensureHeldSchema(db_);
}

Result<void> Store::add(std::vector<Record>& records) {
  if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) return r;
  auto rollback = [this](Error e) -> Result<void> {
    (void)exec(db_, "ROLLBACK");
    return fail(std::move(e));
  };
  // One statement for the batch, bound anew for each row.
  Statement st(db_,
               "INSERT INTO deliveries(origin, replay_of, delivery_id, event_id, endpoint_id, endpoint_name, "
               "relay_rule, local_rule, received_at, method, path, target, url, request_headers, request_body, "
               "request_size, request_cut, status, response_headers, response_body, response_size, response_cut, "
               "duration_ms, error, stored_bytes) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Rows the caps would drop in this same transaction are never written:
  // under a steady stream one batch can hold more than the caps keep, and
  // writing rows only to delete them again was most of the writer's work.
  // Newest first, as the caps count; a row is kept while the rows kept with
  // it stay within both caps.
  struct Kept {
    Record* record;
    std::string requestHeaders, responseHeaders;
    std::int64_t stored;
  };
  std::vector<Kept> kept;
  std::int64_t keptBytes = 0;
  for (auto& r : records) r.row = 0;
  for (auto it = records.rbegin(); it != records.rend() && std::cmp_less(kept.size(), caps_.maxRows); ++it) {
    Kept k{&*it, headersText(it->requestHeaders), headersText(it->responseHeaders), 0};
    k.stored = rowOverhead + static_cast<std::int64_t>(k.requestHeaders.size() + k.responseHeaders.size() +
                                                       it->requestBody.bytes.size() + it->responseBody.bytes.size());
    // Nothing older fits either: the sum only grows.
    if (keptBytes + k.stored > caps_.maxBytes) break;
    keptBytes += k.stored;
    kept.push_back(std::move(k));
  }
  for (auto k = kept.rbegin(); k != kept.rend(); ++k) {
    Record& r = *k->record;
    st.reset();
    st.text(originName(r.origin)).integer(r.replayOf).text(r.deliveryID).text(r.eventID).text(r.endpointID);
    st.text(r.endpointName).text(r.relayRule).text(r.localRule).integer(r.receivedAtMs).text(r.method);
    st.text(r.path).text(r.target).text(r.url).text(k->requestHeaders).blob(r.requestBody.bytes);
    st.integer(r.requestBody.size).integer(r.requestBody.truncated ? 1 : 0).integer(r.status).text(k->responseHeaders);
    st.blob(r.responseBody.bytes).integer(r.responseBody.size).integer(r.responseBody.truncated ? 1 : 0);
    st.integer(r.durationMs).text(r.error).integer(k->stored);
    if (auto done = st.step(); !done) return rollback(done.error());
    r.row = sqlite3_last_insert_rowid(db_);
  }
  if (auto capped = applyCaps(); !capped) return rollback(capped.error());
  if (auto r = exec(db_, "COMMIT"); !r) return rollback(r.error());
  if (auto free = scalar(db_, "PRAGMA freelist_count"); free && *free >= vacuumPages_) {
    (void)exec(db_, "PRAGMA incremental_vacuum");
  }
  return {};
}

Result<std::int64_t> Store::add(Record record) {
  std::vector<Record> one;
  one.push_back(std::move(record));
  if (auto r = add(one); !r) return fail(r.error());
  return one.front().row;
}

Result<void> Store::applyCaps() {
  Statement byCount(db_,
                    "DELETE FROM deliveries WHERE id <= (SELECT id FROM deliveries ORDER BY id DESC LIMIT 1 OFFSET ?)");
  byCount.integer(caps_.maxRows);
  if (auto r = byCount.step(); !r) return fail(r.error());
  // Summing every row newest first costs far more than one sum from the
  // index: only when the sum is over the cap is there anything to drop.
  auto total = scalar(db_, "SELECT CAST(total(stored_bytes) AS INTEGER) FROM deliveries");
  if (!total) return fail(total.error());
  if (*total <= caps_.maxBytes) return {};
  Statement bySize(db_,
                   "DELETE FROM deliveries WHERE id <= (SELECT id FROM (SELECT id, SUM(stored_bytes) OVER (ORDER BY "
                   "id DESC) AS total FROM deliveries) WHERE total > ? ORDER BY id DESC LIMIT 1)");
  bySize.integer(caps_.maxBytes);
  if (auto r = bySize.step(); !r) return fail(r.error());
  return {};
}

Result<std::vector<Record>> Store::list(const Filter& f) const {
  std::string sql = fmt::format("SELECT {} FROM deliveries WHERE 1", summaryColumns);
  if (f.beforeRow > 0) sql += " AND id < ?";
  if (f.statusClass == "held") {
    sql += " AND redelivery_of = 0 AND delivery_id IN (SELECT delivery_id FROM held_deliveries WHERE state IN "
           "('held', 'redelivering'))";
  } else if (!f.statusClass.empty()) {
    sql += f.statusClass == "failed" ? " AND status = 0" : " AND status BETWEEN ? AND ?";
  }
  if (!f.endpoint.empty()) sql += " AND (endpoint_name = ? OR endpoint_id = ?)";
  if (!f.method.empty()) sql += " AND upper(method) = upper(?)";
  if (!f.pathText.empty()) sql += " AND instr(path, ?) > 0";
  if (!f.bodyText.empty()) sql += " AND (instr(request_body, ?) > 0 OR instr(response_body, ?) > 0)";
  if (f.sinceMs > 0) sql += " AND received_at >= ?";
  sql += " ORDER BY id DESC";
  if (f.limit > 0) sql += " LIMIT ?";
  Statement st(db_, sql);
  if (f.beforeRow > 0) st.integer(f.beforeRow);
  if (!f.statusClass.empty() && f.statusClass != "failed" && f.statusClass != "held") {
    std::int64_t low = (f.statusClass[0] - '0') * 100;
    st.integer(low).integer(low + 99);
  }
  if (!f.endpoint.empty()) st.text(f.endpoint).text(f.endpoint);
  if (!f.method.empty()) st.text(f.method);
  if (!f.pathText.empty()) st.text(f.pathText);
  if (!f.bodyText.empty()) st.blob(f.bodyText).blob(f.bodyText);
  if (f.sinceMs > 0) st.integer(f.sinceMs);
  if (f.limit > 0) st.integer(f.limit);
  std::vector<Record> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(summaryFrom(st));
  }
  return out;
}

Result<std::optional<Record>> Store::get(std::int64_t row) const {
  Statement st(db_, fmt::format("SELECT {}, {} FROM deliveries WHERE id = ?", summaryColumns, detailColumns));
  st.integer(row);
  auto found = st.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Record>();
  Record r = summaryFrom(st);
  constexpr int first = 23;  // after the summary's columns
  r.requestHeaders = headersFrom(st.column(first));
  r.requestBody.bytes = st.column(first + 1);
  r.responseHeaders = headersFrom(st.column(first + 2));
  r.responseBody.bytes = st.column(first + 3);
  return std::optional<Record>(std::move(r));
}

Result<Record> Store::resolve(std::string_view id) const {
  const bool number = !id.empty() && id.size() <= 18 && id.find_first_not_of("0123456789") == std::string_view::npos;
  if (number) {
    auto r = get(std::stoll(std::string(id)));
    if (!r) return fail(r.error());
    if (*r) return std::move(**r);
    // Digits only may still begin an ID.
  }
  if (id.size() < 8) {
    if (number) return fail(fmt::format("no delivery {} in the history", id));
    return fail(fmt::format("ID {} is too short: give a row number or at least 8 characters of a delivery or event ID",
                            goQuote(id)));
  }
  Statement st(db_,
               "SELECT id FROM deliveries WHERE (substr(delivery_id, 1, ?) = ? OR substr(event_id, 1, ?) = ?) "
               // A redelivery is the same delivery again: its ID names the first row.
               "AND redelivery_of = 0 ORDER BY id DESC LIMIT 2");
  const auto n = static_cast<std::int64_t>(id.size());
  st.integer(n).text(id).integer(n).text(id);
  std::vector<std::int64_t> rows;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.push_back(st.number(0));
  }
  if (rows.empty()) return fail(fmt::format("no delivery {} in the history", id));
  if (rows.size() > 1) return fail(fmt::format("ID {} matches more than one delivery; give more of it or the row number", id));
  auto r = get(rows.front());
  if (!r) return fail(r.error());
  if (!*r) return fail(fmt::format("no delivery {} in the history", id));
  return std::move(**r);
}

Result<std::int64_t> Store::count() const { return scalar(db_, "SELECT count(*) FROM deliveries"); }

Result<void> Store::clear() {
  if (auto r = exec(db_, "DELETE FROM deliveries"); !r) return r;
  (void)exec(db_, "PRAGMA incremental_vacuum");
  return {};
}

}  // namespace zv::history
