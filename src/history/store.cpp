#include "history/store.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/endpoint_match.h"
#include "sqlite/statement.h"
#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "history/held_store.h"

namespace zv::history {

namespace {

// "zvhi": marks a file as ours, so that a foreign database is never written to.
constexpr std::int64_t applicationID = 0x7a766869;
// New files are stamped with this number, and older ones are brought up to it by prepare().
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
    "duration_ms, error, not_sendable, signature, redelivery_of, "
    "CASE WHEN redelivery_of = 0 THEN coalesce((SELECT state FROM held_deliveries h WHERE h.delivery_id = "
    "deliveries.delivery_id ORDER BY h.id DESC LIMIT 1), '') ELSE '' END AS hold";
constexpr int summaryColumnCount = 25;
// What a file without the held deliveries' table gives in their place.
constexpr std::string_view heldColumns =
    "redelivery_of, CASE WHEN redelivery_of = 0 THEN coalesce((SELECT state FROM held_deliveries h WHERE "
    "h.delivery_id = deliveries.delivery_id ORDER BY h.id DESC LIMIT 1), '') ELSE '' END AS hold";
constexpr std::string_view noHeldColumns = "0 AS redelivery_of, '' AS hold";
constexpr const char* detailColumns = "request_headers, request_body, response_headers, response_body";

// SQLite's text for the last failure, with the system's reason where it
// has one: "disk I/O error" alone does not say that the disk is full.
std::string failureText(sqlite3* db, std::string_view message) {
  const int code = sqlite3_errcode(db) & 0xff;
  const int system = sqlite3_system_errno(db);
  if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_FULL) && system != 0) {
    return fmt::format("{} ({})", message, asciiLower(std::system_category().message(system)));
  }
  return std::string(message);
}

Error storeError(sqlite3* db, std::string_view what) {
  if (db == nullptr) return Error(fmt::format("history: {}: out of memory", what));
  return Error(fmt::format("history: {}: {}", what, failureText(db, sqlite3_errmsg(db))));
}

Error statementError(sqlite3* db, std::string_view what) { return storeError(db, what); }

class Statement : public sqlite::Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : sqlite::Statement(db, sql, statementError) {}
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = failureText(db, err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return fail(Error("history: " + text));
  }
  return {};
}

// The first column of the first row, or 0 when there is no row.
Result<std::int64_t> scalar(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  auto row = st.step();
  if (!row) return fail(row.error());
  return *row ? st.number(0) : 0;
}

// A name with one value maps to it; a repeated one (only an answer's) to
// the list of its values in order.
template <typename Headers>
std::string headersText(const Headers& headers) {
  json j = json::object();
  for (const auto& [k, v] : headers) {
    json& slot = j[k];
    if (slot.is_null()) {
      slot = v;
    } else {
      if (slot.is_string()) slot = json::array({std::move(slot)});
      slot.push_back(v);
    }
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <typename Headers>
Headers headersFrom(const std::string& text) {
  Headers out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
    if (!it.value().is_array()) continue;
    for (const auto& v : it.value()) {
      if (v.is_string()) out.emplace(it.key(), v.get<std::string>());
      if constexpr (std::is_same_v<Headers, std::map<std::string, std::string>>) break;  // one value a name
    }
  }
  return out;
}

// The signature check as one JSON text; empty when none was made.
std::string signatureText(const SignatureCheck& s) {
  if (s.verdict.empty()) return "";
  ordered_json j;
  j["verdict"] = s.verdict;
  j["scheme"] = s.scheme;
  j["message"] = s.message;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

SignatureCheck signatureFrom(const std::string& text) {
  SignatureCheck s;
  if (text.empty()) return s;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return s;
  auto get = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.verdict = get("verdict");
  s.scheme = get("scheme");
  s.message = get("message");
  return s;
}

Record summaryFrom(const Statement& st) {
  Record r;
  int c = 0;
  r.row = st.number(c++);
  r.origin = originFromName(st.column(c++));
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
  r.notSendable = st.column(c++);
  r.signature = signatureFrom(st.column(c++));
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
  // Contains no colons, which Windows does not allow in file names.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The database and the files SQLite keeps beside it go aside together.
Result<std::string> moveAside(const std::string& path) {
  // The main file goes first, and only its failure counts. A write-ahead log left behind would sit
  // beside the new database under the name SQLite looks for. The suffix stays at the end, so the
  // moved files still belong together by name.
  std::string aside = path + ".broken-" + timestamp();
  if (auto moved = platform::renamePath(path, aside); !moved) return fail(moved.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    if (platform::fileExists(companion)) (void)platform::renamePath(companion, aside + suffix);
  }
  return aside;
}

// The columns of the deliveries table.
Result<std::set<std::string>> tableColumns(sqlite3* db) {
  Statement st(db, "SELECT name FROM pragma_table_info('deliveries')");
  std::set<std::string> names;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    names.insert(st.column(0));
  }
}

// A path as a file: URI wants it: "%", "?" and "#" escaped, "/" separators.
std::string uriPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else if (c == '\\') {
      out += '/';
    } else {
      out += c;
    }
  }
  // A Windows path ("C:/...") takes a leading slash: "file:/C:/...".
  if (out.size() > 1 && out[1] == ':') out.insert(out.begin(), '/');
  return out;
}

// The file is damaged inside: nothing written to it will stick.
bool isDamaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

std::int64_t storedBytesAtLeast(const Record& r) {
  return rowOverhead + static_cast<std::int64_t>(r.requestBody.bytes.size() + r.responseBody.bytes.size());
}

bool validStatusClass(std::string_view s) {
  if (s.size() == 3 && s[0] >= '1' && s[0] <= '5' && std::isdigit(static_cast<unsigned char>(s[1])) &&
      std::isdigit(static_cast<unsigned char>(s[2]))) {
    return true;
  }
  return s == "1xx" || s == "2xx" || s == "3xx" || s == "4xx" || s == "5xx" || s == "failed" || s == "held";
}

namespace {

// An endpoint by what a person remembers of it: the rule of
// endpointMatches (its slug, name or ID begins with the text, any case),
// the same on the page.
constexpr std::string_view endpointMatch = " AND zv_endpoint_matches(?, endpoint_name, endpoint_id)";

}  // namespace

std::string historyPath(const std::string& configDir) { return joinPath({configDir, "history.db"}); }

// sqlite3_close accepts null, which matters when opening failed early. It refuses to close while
// statements are open; the ones made here are locals and are finalized by then.
Store::~Store() { sqlite3_close(db_); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path, Caps caps,
                                           const std::function<void(const std::string&)>& notice) {
  // A folder that cannot be written (a read-only mount, a locked-down
  // profile) still lets an existing history be read.
  auto dir = platform::makeDirs(dirName(path), 0700);
  if (!dir && !platform::fileExists(path)) return fail(dir.error());
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Store> store(new Store());
    store->path_ = path;
    store->caps_ = caps;
    store->notice_ = notice;
    Result<void> ready = store->connect();
    if (ready) return store;
    int code = store->db_ ? sqlite3_errcode(store->db_) : SQLITE_CANTOPEN;
    const bool unusable = store->foreign_ || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    if (!unusable || attempt > 0 || store->readOnly_) return fail(ready.error());
    store.reset();  // closes the file before it moves
    auto aside = moveAside(path);
    if (!aside) return failWrap("history: cannot move the unusable " + path + " aside", aside.error());
    if (notice) {
      notice(fmt::format("history: {} was unusable ({}); moved it to {} and started a new history", path,
                         ready.error().message(), *aside));
    }
  }
}

void Store::disconnect() {
  sqlite3_close(db_);
  db_ = nullptr;
}

Result<void> Store::connect() {
  // SQLite would create the file with the umask's mode; it must be ours alone.
  if (!platform::fileExists(path_)) {
    if (auto made = platform::writeFile(path_, "", 0600); !made) return fail(made.error());
  }
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const int code = db_ ? sqlite3_errcode(db_) : rc;
    if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY && code != SQLITE_PERM) {
      return fail(storeError(db_, "open " + path_));
    }
    return connectReadOnly();
  }
  auto ready = prepare();
  if (!ready) {
    // The file opened for writing, but its folder takes no companion file
    // (the log and its index): only reading is left.
    const int code = sqlite3_errcode(db_);
    if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY) {
      sqlite3_close(db_);
      db_ = nullptr;
      if (connectReadOnly()) return {};
    }
    return ready;
  }
  // SQLite opens a file it may not write for reading without a word.
  if (sqlite3_db_readonly(db_, "main") == 1) readOnly_ = true;
  pageSize_ = scalar(db_, "PRAGMA page_size").value_or(4096);
  if (pageSize_ <= 0) pageSize_ = 4096;
  // Free pages go back to the system once they hold a quarter of the size
  // cap (at most 4 MiB): the file stays near what the cap allows.
  vacuumPages_ = std::max<std::int64_t>(1, std::min(vacuumFreeBytes, caps_.maxBytes / 4) / pageSize_);
  return {};
}

// Reading only, for a history in a folder this process cannot write. A
// log left by a writer that did not end cleanly is read with it (SQLite
// reads the log when its index file exists); without them, the log's index
// cannot be made there, so the file is read as it stands, which holds
// everything once its last writer has ended.
Result<void> Store::connectReadOnly() {
  readOnly_ = true;
  Result<std::int64_t> app = fail("not opened");
  for (const bool immutable : {false, true}) {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    std::string uri = "file:" + uriPath(path_) + (immutable ? "?immutable=1" : "");
    int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      app = fail(storeError(db_, "open " + path_));
      continue;
    }
    app = scalar(db_, "PRAGMA application_id");
    if (app) break;
  }
  if (!app) return fail(app.error());
  if (*app != applicationID) {
    foreign_ = true;
    return fail("not a zendrova history");
  }
  return describeColumns();
}

Result<void> Store::prepare() {
  sqlite3_busy_timeout(db_, 5000);
  // The endpoint filter's rule lives in one place, shared with the page.
  sqlite3_create_function(
      db_, "zv_endpoint_matches", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** args) {
        auto text = [&](int i) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[i]));
          return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(args[i]))) : std::string_view();
        };
        sqlite3_result_int(ctx, endpointMatches(text(0), text(1), text(2)) ? 1 : 0);
      },
      nullptr, nullptr);
  // With the write-ahead log, a commit that skips the sync can only be lost
  // to a power failure, never corrupt the file; a history can afford that.
  if (auto r = exec(db_, "PRAGMA synchronous=NORMAL"); !r) return r;
  // The log is copied into the file once it holds 256 KiB, and cut back to
  // 512 KiB after that: the caps bound the disk, not the database alone.
  // (SQLite's defaults let it grow to 1000 pages, 16 MiB here.)
  if (auto r = exec(db_, "PRAGMA journal_size_limit=524288"); !r) return r;
  auto app = scalar(db_, "PRAGMA application_id");
  if (!app) return fail(app.error());
  if (*app == applicationID) {
    if (auto r = walMode(); !r) return r;
    auto version = scalar(db_, "PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version < schemaVersion) {
      if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) return r;
      auto upgraded = exec(db_, fmt::format("{}; PRAGMA user_version={}", sizeIndex, schemaVersion).c_str());
      if (!upgraded) {
        (void)exec(db_, "ROLLBACK");
        return upgraded;
      }
      if (auto r = exec(db_, "COMMIT"); !r) return r;
    }
    return addedColumns();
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
  if (auto r = walMode(); !r) return r;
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
  return addedColumns();
}

Result<void> Store::walMode() {
  auto mode = exec(db_, "PRAGMA journal_mode=WAL");
  if (!mode) return mode;
  // In pages: 256 KiB of log before it is copied into the file.
  auto pageSize = scalar(db_, "PRAGMA page_size");
  const std::int64_t pages = std::max<std::int64_t>(16, (256 << 10) / std::max<std::int64_t>(1, pageSize.value_or(4096)));
  return exec(db_, fmt::format("PRAGMA wal_autocheckpoint={}", pages).c_str());
}

// Columns and tables added after the first release, each added when it is
// missing: files written by any version (and by builds that added other
// columns meanwhile) are brought up the same way.
Result<void> Store::addedColumns() {
  struct Added {
    const char* column;
    const char* declaration;
  };
  static constexpr Added columns[] = {
      {"not_sendable", "TEXT NOT NULL DEFAULT ''"},
      {"signature", "TEXT NOT NULL DEFAULT ''"},  // the check on arrival, as JSON
  };
  constexpr const char* tables = "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL)";
  auto missing = [&]() -> Result<bool> {
    auto present = tableColumns(db_);
    if (!present) return fail(present.error());
    auto counters = scalar(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'counters'");
    if (!counters) return fail(counters.error());
    if (*counters == 0) return true;
    for (const auto& c : columns) {
      if (!present->contains(c.column)) return true;
    }
    return false;
  };
  auto need = missing();
  if (!need) return fail(need.error());
  if (*need) {
    if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) return r;
    auto added = [&]() -> Result<void> {
      auto present = tableColumns(db_);  // again: another process may have added them
      if (!present) return fail(present.error());
      for (const auto& c : columns) {
        if (present->contains(c.column)) continue;
        auto sql = fmt::format("ALTER TABLE deliveries ADD COLUMN {} {}", c.column, c.declaration);
        if (auto r = exec(db_, sql.c_str()); !r) return r;
      }
      return exec(db_, tables);
    }();
    if (!added) {
      (void)exec(db_, "ROLLBACK");
      return added;
    }
    if (auto r = exec(db_, "COMMIT"); !r) return r;
  }
  // The held deliveries' table and the column linking a redelivery.
  if (auto r = ensureHeldSchema(db_); !r && !readOnly_) return r;
  return describeColumns();
}

// The summary as this file can give it: a file that could not be brought
// up to date (it is only read) gives empty values for the newer columns.
Result<void> Store::describeColumns() {
  auto present = tableColumns(db_);
  if (!present) return fail(present.error());
  summaryColumns_ = summaryColumns;
  for (std::string_view column : {"not_sendable", "signature"}) {
    if (present->contains(std::string(column))) continue;
    summaryColumns_.replace(summaryColumns_.find(column), column.size(), fmt::format("'' AS {}", column));
  }
  auto held = scalar(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'held_deliveries'");
  hasHeld_ = held && *held > 0 && present->contains("redelivery_of");
  if (!hasHeld_) summaryColumns_.replace(summaryColumns_.find(heldColumns), heldColumns.size(), noHeldColumns);
  auto counters = scalar(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'counters'");
  hasCounters_ = counters && *counters > 0;
  return {};
}

Result<void> Store::add(std::vector<Record>& records, std::uint64_t notRecorded) {
  if (db_ == nullptr) {
    // A new file could not be started after the last one went aside.
    if (auto again = connect(); !again) {
      disconnect();
      return again;
    }
  }
  auto written = write(records, notRecorded);
  if (written || readOnly_ || !isDamaged(lastCode_)) return written;
  // Damage inside the file shows only when a write reaches it: the file goes
  // aside as it would at opening, and the batch goes into a new one.
  sqlite3_close(db_);
  db_ = nullptr;
  auto aside = moveAside(path_);
  if (!aside) return failWrap("history: cannot move the damaged " + path_ + " aside", aside.error());
  if (auto fresh = connect(); !fresh) {
    disconnect();
    return fail(fresh.error());
  }
  if (notice_) {
    notice_(fmt::format("history: {} was damaged ({}); moved it to {} and started a new history", path_,
                        written.error().message(), *aside));
  }
  return write(records, notRecorded);
}

Result<void> Store::write(std::vector<Record>& records, std::uint64_t notRecorded) {
  lastCode_ = SQLITE_OK;
  if (auto r = exec(db_, "BEGIN IMMEDIATE"); !r) {
    lastCode_ = sqlite3_errcode(db_) & 0xff;
    return r;
  }
  auto rollback = [this](Error e) -> Result<void> {
    lastCode_ = sqlite3_errcode(db_) & 0xff;
    (void)exec(db_, "ROLLBACK");
    return fail(std::move(e));
  };
  // One statement for the batch, bound anew for each row.
  Statement st(db_,
               "INSERT INTO deliveries(origin, replay_of, delivery_id, event_id, endpoint_id, endpoint_name, "
               "relay_rule, local_rule, received_at, method, path, target, url, request_headers, request_body, "
               "request_size, request_cut, status, response_headers, response_body, response_size, response_cut, "
               "duration_ms, error, not_sendable, stored_bytes, signature) "
               "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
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
    k.stored = storedBytesAtLeast(*it) + static_cast<std::int64_t>(k.requestHeaders.size() + k.responseHeaders.size());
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
    st.text(r.path).text(r.target).text(r.url).text(k->requestHeaders).blobInPlace(r.requestBody.bytes);
    st.integer(r.requestBody.size).integer(r.requestBody.truncated ? 1 : 0).integer(r.status).text(k->responseHeaders);
    st.blobInPlace(r.responseBody.bytes).integer(r.responseBody.size).integer(r.responseBody.truncated ? 1 : 0);
    st.integer(r.durationMs).text(r.error).text(r.notSendable).integer(k->stored).text(signatureText(r.signature));
    if (auto done = st.step(); !done) return rollback(done.error());
    r.row = sqlite3_last_insert_rowid(db_);
  }
  if (auto capped = applyCaps(); !capped) return rollback(capped.error());
  if (notRecorded > 0 && hasCounters_) {
    Statement count(db_,
                    "INSERT INTO counters(name, value) VALUES('not_recorded', ?) "
                    "ON CONFLICT(name) DO UPDATE SET value = value + excluded.value");
    count.integer(static_cast<std::int64_t>(notRecorded));
    if (auto r = count.step(); !r) return rollback(r.error());
  }
  if (auto r = exec(db_, "COMMIT"); !r) return rollback(r.error());
  if (auto free = scalar(db_, "PRAGMA freelist_count"); free && *free >= vacuumPages_) {
    (void)exec(db_, "PRAGMA incremental_vacuum");
  }
  return {};
}

Result<std::int64_t> Store::add(Record record) {
  std::vector<Record> one;
  one.push_back(std::move(record));
  // A batch of one, so a single record gets the same transaction and caps.
  if (auto r = add(one); !r) return fail(r.error());
  return one.front().row;
}

Result<void> Store::applyCaps() {
  // The offset skips the newest maxRows rows and finds the newest one to drop. With ids 1 to 10
  // and a cap of 3 it skips 10, 9 and 8, finds 7 and deletes 1 to 7. With no more rows than the
  // cap the subquery is NULL, and nothing matches.
  Statement byCount(db_,
                    "DELETE FROM deliveries WHERE id <= (SELECT id FROM deliveries ORDER BY id DESC LIMIT 1 OFFSET ?)");
  byCount.integer(caps_.maxRows);
  if (auto r = byCount.step(); !r) return fail(r.error());
  // Summing every row newest first costs far more than one sum from the
  // index: only when the sum is over the cap is there anything to drop.
  auto total = scalar(db_, "SELECT CAST(total(stored_bytes) AS INTEGER) FROM deliveries");
  if (!total) return fail(total.error());
  if (*total <= caps_.maxBytes) return {};
  // Adds up sizes from the newest row down and drops the first row that passes the cap, with
  // everything older. For sizes 400, 500 and 300 and a cap of 1000 the sums are 400, 900 and 1200,
  // so the third row goes.
  Statement bySize(db_,
                   "DELETE FROM deliveries WHERE id <= (SELECT id FROM (SELECT id, SUM(stored_bytes) OVER (ORDER BY "
                   "id DESC) AS total FROM deliveries) WHERE total > ? ORDER BY id DESC LIMIT 1)");
  bySize.integer(caps_.maxBytes);
  if (auto r = bySize.step(); !r) return fail(r.error());
  return {};
}

Result<std::vector<Record>> Store::list(const Filter& f) const {
  std::string sql = fmt::format("SELECT {} FROM deliveries WHERE 1", summaryColumns_);
  if (f.beforeRow > 0) sql += " AND id < ?";
  const bool oneCode = f.statusClass.size() == 3 && f.statusClass[2] != 'x' && f.statusClass != "failed";
  if (f.statusClass == "held") {
    sql += hasHeld_ ? " AND redelivery_of = 0 AND delivery_id IN (SELECT delivery_id FROM held_deliveries WHERE "
                      "state IN ('held', 'redelivering'))"
                    : " AND 0";
  } else if (!f.statusClass.empty()) {
    sql += f.statusClass == "failed" ? " AND status = 0" : oneCode ? " AND status = ?" : " AND status BETWEEN ? AND ?";
  }
  if (!f.endpoint.empty()) sql += endpointMatch;
  if (!f.method.empty()) sql += " AND upper(method) = upper(?)";
  if (!f.pathText.empty()) sql += " AND instr(path, ?) > 0";
  if (!f.bodyText.empty()) sql += " AND (instr(request_body, ?) > 0 OR instr(response_body, ?) > 0)";
  if (f.sinceMs > 0) sql += " AND received_at >= ?";
  sql += " ORDER BY id DESC";
  if (f.limit > 0) sql += " LIMIT ?";
  Statement st(db_, sql);
  if (f.beforeRow > 0) st.integer(f.beforeRow);
  if (oneCode) {
    st.integer(std::stoll(f.statusClass));
  } else if (!f.statusClass.empty() && f.statusClass != "failed" && f.statusClass != "held") {
    std::int64_t low = (f.statusClass[0] - '0') * 100;
    st.integer(low).integer(low + 99);
  }
  if (!f.endpoint.empty()) st.text(f.endpoint);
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
  Statement st(db_, fmt::format("SELECT {}, {} FROM deliveries WHERE id = ?", summaryColumns_, detailColumns));
  st.integer(row);
  auto found = st.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Record>();
  Record r = summaryFrom(st);
  constexpr int first = summaryColumnCount;
  r.requestHeaders = headersFrom<std::map<std::string, std::string>>(st.column(first));
  r.requestBody.bytes = st.column(first + 1);
  r.responseHeaders = headersFrom<HeaderLines>(st.column(first + 2));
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
               // An event ID names the relay's delivery: replays carry it too,
               // but are reached by their own delivery ID or row. A
               // redelivery is the same delivery again: its IDs name the first.
               std::string("SELECT id FROM deliveries WHERE (substr(delivery_id, 1, ?) = ? OR "
                           "(origin = 'relay' AND substr(event_id, 1, ?) = ?))") +
                   (hasHeld_ ? " AND redelivery_of = 0" : "") + " ORDER BY id DESC LIMIT 2");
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

Result<std::int64_t> Store::notRecorded() const {
  if (!hasCounters_) return 0;
  return scalar(db_, "SELECT value FROM counters WHERE name = 'not_recorded'");
}

Result<void> Store::clear() {
  if (auto r = exec(db_, "DELETE FROM deliveries"); !r) return r;
  if (hasCounters_) (void)exec(db_, "DELETE FROM counters WHERE name = 'not_recorded'");
  (void)exec(db_, "PRAGMA incremental_vacuum");
  return {};
}

Result<std::int64_t> Store::clear(const ClearFilter& f) {
  std::string sql = "DELETE FROM deliveries WHERE 1";
  if (f.beforeMs > 0) sql += " AND received_at < ?";
  if (!f.endpoint.empty()) sql += endpointMatch;
  Statement st(db_, sql);
  if (f.beforeMs > 0) st.integer(f.beforeMs);
  if (!f.endpoint.empty()) st.text(f.endpoint);
  if (auto r = st.step(); !r) return fail(r.error());
  const std::int64_t deleted = sqlite3_changes(db_);
  // Clearing everything starts the count of lost deliveries afresh too.
  if (f.beforeMs <= 0 && f.endpoint.empty() && hasCounters_) {
    (void)exec(db_, "DELETE FROM counters WHERE name = 'not_recorded'");
  }
  (void)exec(db_, "PRAGMA incremental_vacuum");
  return deleted;
}

}  // namespace zv::history
