/*
 * Keeps users, refresh tokens, endpoints, events and daemons in SQLite through one connection.
 * open() prepares the file and runs migrate(), which creates the tables and loads the tenant ID
 * and token secret into memory, so a Store handed to a caller is ready for use. The queries then
 * share one pattern: take m_, prepare a Statement, bind values in placeholder order, step it and
 * turn rows into records. Looking up a single record that does not exist succeeds with an empty
 * optional; an error means that SQLite failed or refused the statement.
 */
#include "relay/store.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <sqlite3.h>

#include "base/path.h"
#include "base/platform/platform.h"
#include "base/time.h"
#include "relay/random_id.h"

namespace zv::relay {

namespace {

// Runs on every open, hence IF NOT EXISTS throughout; an existing table is left as it is, so a
// column added here does not reach an older database. events.seq gives events a strict insertion
// order that does not depend on the clock. The response columns have defaults because an event is
// inserted before its answer is known.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL, role TEXT NOT NULL,
  password_hash TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  digest TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL, description TEXT NOT NULL,
  is_active INTEGER NOT NULL, signature_algo TEXT NOT NULL, rate_limit_per_sec INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, endpoint_id TEXT NOT NULL, status TEXT NOT NULL,
  source_ip TEXT NOT NULL, content_type TEXT NOT NULL, idempotency_key TEXT NOT NULL, created_at TEXT NOT NULL,
  method TEXT NOT NULL, path TEXT NOT NULL, request_headers TEXT NOT NULL, request_body BLOB NOT NULL,
  response_status INTEGER NOT NULL DEFAULT 0, response_headers TEXT NOT NULL DEFAULT '{}',
  response_body BLOB NOT NULL DEFAULT x'', error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS events_by_endpoint ON events (endpoint_id, seq);
CREATE TABLE IF NOT EXISTS daemons (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, hostname TEXT NOT NULL, last_seen TEXT NOT NULL);
)sql";

std::string nowText() { return formatRFC3339UTC(std::chrono::system_clock::now()); }

// Reads the connection's last error, so it must run before any other call on the same connection
// replaces it.
Error storeError(sqlite3* db) { return Error(std::string("store: ") + sqlite3_errmsg(db)); }

std::string headersToText(const std::map<std::string, std::string>& headers) { return toJSON(ordered_json(headers)); }

// The reverse of headersToText. The parsed value is wrapped under the key "h" because FieldReader
// reads named fields of an object. Text that does not parse gives an empty map, and a reader error
// is dropped, so one bad header column does not stop the event from loading.
std::map<std::string, std::string> headersFromText(const std::string& text) {
  std::map<std::string, std::string> out;
  auto doc = parseJSON(text);
  if (doc) (void)FieldReader(json{{"h", *doc}}, "headers").textMap("h", out).finish();
  return out;
}

// One prepared statement; values are always bound, never spliced into SQL.
class Statement {
 public:
  // A failed prepare is not reported here: stmt_ stays null, the bind calls then do nothing, and
  // step() returns the error, which is still the connection's last one. SQLite does not need the
  // SQL text after preparing, so callers may pass a temporary string's c_str().
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Placeholders are numbered from 1 and index_ is raised before use, so the first call fills the
  // first "?", the second call the next. Calls must therefore follow the order of the placeholders
  // in the SQL. SQLITE_TRANSIENT makes SQLite take its own copy, so temporaries such as nowText()
  // may be bound.
  Statement& bind(const std::string& text) {
    if (stmt_ != nullptr) sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindBlob(const std::string& bytes) {
    if (stmt_ != nullptr) {
      // A null pointer would bind SQL NULL, which the NOT NULL body columns refuse; the "" literal
      // makes an empty body a zero-length blob.
      sqlite3_bind_blob(stmt_, ++index_, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& bind(std::int64_t n) {
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, ++index_, n);
    return *this;
  }

  // A row is available (true), the statement is done (false), or an error.
  Result<bool> step() {
    if (stmt_ == nullptr) return fail(storeError(db_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(storeError(db_));
  }
  // For statements whose rows do not matter: both "row" and "done" count as success. An UPDATE
  // that matches nothing therefore succeeds too.
  Result<void> run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }
  // Tells a duplicate key from other failures. It looks at the connection's last error, so it is
  // meaningful only right after a failed run() on this connection, with the lock still held.
  bool constraintFailed() const { return sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
                                         sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY; }

  std::string text(int col) const {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
    // empty string. The length comes from sqlite3_column_bytes, so bodies with zero bytes inside
    // are kept whole.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

// Row functions read columns by position, so this list and userRow must change together. The same
// holds for the endpoint and event pairs below.
constexpr const char* kUserColumns = "id, email, name, role, password_hash, created_at";
UserRecord userRow(const Statement& s) {
  return UserRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)};
}

// Here name comes before slug, while the table declares slug first; SELECT * would swap the two in
// endpointRow.
constexpr const char* kEndpointColumns =
    "id, name, slug, description, is_active, signature_algo, rate_limit_per_sec, created_at";
EndpointRecord endpointRow(const Statement& s) {
  return EndpointRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0, s.text(5), s.integer(6),
                        s.text(7)};
}

constexpr const char* kEventColumns =
    "id, endpoint_id, status, source_ip, content_type, idempotency_key, created_at, method, path, request_headers, "
    "request_body, response_status, response_headers, response_body, error";
EventRecord eventRow(const Statement& s) {
  EventRecord e;
  e.ID = s.text(0);
  e.EndpointID = s.text(1);
  e.Status = s.text(2);
  e.SourceIP = s.text(3);
  e.ContentType = s.text(4);
  e.IdempotencyKey = s.text(5);
  e.CreatedAt = s.text(6);
  e.Method = s.text(7);
  e.Path = s.text(8);
  e.RequestHeaders = headersFromText(s.text(9));
  e.RequestBody = s.text(10);
  e.ResponseStatus = s.integer(11);
  e.ResponseHeaders = headersFromText(s.text(12));
  e.ResponseBody = s.text(13);
  e.Error = s.text(14);
  return e;
}

// Separates three outcomes: a failed step is an error, no row is an empty optional, and a row is
// converted while the statement still stands on it. Further rows are not looked at.
template <class Record, class RowFn>
Result<std::optional<Record>> firstRow(Statement& s, RowFn row) {
  auto has = s.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<Record>();
  return std::optional<Record>(row(s));
}

}  // namespace

std::string Store::databasePath(const std::string& dataDir) { return joinPath({dataDir, "relay.db"}); }

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir) {
  // The 0700 mode applies only to a folder created here; an existing one keeps its permissions.
  if (!platform::fileExists(dataDir)) {
    if (auto made = platform::makeDirs(dataDir, 0700); !made) return fail(made.error());
  }
  const std::string path = databasePath(dataDir);
  // The file holds password hashes and the token secret: owner only, before
  // SQLite writes anything into it (its journal files take the same mode).
  if (!platform::fileExists(path)) {
    if (auto made = platform::writeFile(path, "", 0600); !made) return fail(made.error());
  }
  ::chmod(path.c_str(), 0600);

  // The constructor is private, so std::make_unique cannot be used. From here on the Store owns
  // the connection, and its destructor closes it on each early return below.
  std::unique_ptr<Store> store(new Store());
  // There is no SQLITE_OPEN_CREATE because the file already exists by now; SQLite accepts an empty
  // file as a new database. NOMUTEX turns off SQLite's own locking of the connection, which makes
  // holding m_ around each statement mandatory.
  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error e = storeError(store->db_);
    return failWrap("open " + path, e);
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(store->db_, 5000);
  if (auto m = store->migrate(); !m) return failWrap("open " + path, m.error());
  return store;
}

// sqlite3_close refuses to close while statements are open; each Statement is local to a method
// and finalized before that method returns. Closing a null handle does nothing.
Store::~Store() { sqlite3_close(db_); }

// Runs inside open(), before another thread can have the Store, so it takes no lock. foreign_keys
// is a setting of the connection and not of the file, so it has to be turned on at each open.
Result<void> Store::migrate() {
  char* err = nullptr;
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return fail("store: " + text);
  }
  // A new ID and a new secret are generated at each open but stored only the first time; later
  // opens get the stored values back. A changed secret would no longer match anything signed with
  // the old one.
  auto tenant = setting("tenant_id", newID());
  if (!tenant) return fail(tenant.error());
  auto secret = setting("token_secret", toHex(randomBytes(32)));
  if (!secret) return fail(secret.error());
  tenantID_ = *tenant;
  tokenSecret_ = *secret;
  return {};
}

// Inserts the default unless the key exists, then reads back what is stored, so the first writer
// wins even if two processes open a new database together. After the insert the row exists, so the
// SELECT's column can be read without testing for "no row". Takes no lock: callers must be
// migrate() or hold m_.
Result<std::string> Store::setting(const std::string& key, const std::string& valueIfMissing) {
  Statement ins(db_, "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)");
  if (auto r = ins.bind(key).bind(valueIfMissing).run(); !r) return fail(r.error());
  Statement sel(db_, "SELECT value FROM settings WHERE key = ?");
  sel.bind(key);
  auto has = sel.step();
  if (!has) return fail(has.error());
  return sel.text(0);
}

Result<UserRecord> Store::addUser(const std::string& email, const std::string& name, const std::string& role,
                                  const std::string& passwordHash) {
  std::lock_guard lock(m_);
  UserRecord u{newID(), email, name, role, passwordHash, nowText()};
  Statement s(db_, "INSERT INTO users (id, email, name, role, password_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(u.ID).bind(u.Email).bind(u.Name).bind(u.Role).bind(u.PasswordHash).bind(u.CreatedAt);
  if (auto r = s.run(); !r) {
    // The email column ignores ASCII case, so an address differing only in capitals is a duplicate
    // as well.
    if (s.constraintFailed()) return fail("user " + email + " already exists");
    return fail(r.error());
  }
  return u;
}

Result<std::optional<UserRecord>> Store::userByEmail(const std::string& email) {
  std::lock_guard lock(m_);
  // The comparison takes the column's NOCASE collation, so ASCII capitals in the email do not
  // matter here either.
  Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?").c_str());
  s.bind(email);
  return firstRow<UserRecord>(s, userRow);
}

Result<std::optional<UserRecord>> Store::userByID(const std::string& id) {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  s.bind(id);
  return firstRow<UserRecord>(s, userRow);
}

Result<std::int64_t> Store::countUsers() {
  std::lock_guard lock(m_);
  Statement s(db_, "SELECT COUNT(*) FROM users");
  // COUNT(*) yields one row even for an empty table, so 0 users arrives as a row holding 0.
  auto has = s.step();
  if (!has) return fail(has.error());
  return s.integer(0);
}

// user_id must name an existing user, since foreign keys are enforced; otherwise the insert fails.
Result<void> Store::addRefreshToken(const std::string& tokenDigest, const std::string& userID, std::int64_t expiresAt) {
  std::lock_guard lock(m_);
  Statement s(db_, "INSERT INTO refresh_tokens (digest, user_id, expires_at) VALUES (?, ?, ?)");
  return s.bind(tokenDigest).bind(userID).bind(expiresAt).run();
}

Result<std::optional<std::string>> Store::useRefreshToken(const std::string& tokenDigest, std::int64_t now) {
  std::lock_guard lock(m_);
  // One statement: of two concurrent uses of the same token only one wins.
  Statement s(db_,
              "UPDATE refresh_tokens SET revoked = 1 WHERE digest = ? AND revoked = 0 AND expires_at > ? "
              "RETURNING user_id");
  // The expiry test is strict: a token with expires_at 1000 still works at now = 999 and is
  // refused at 1000. An unknown, revoked or expired digest matches no row and gives an empty
  // optional, without saying which case it was.
  s.bind(tokenDigest).bind(now);
  auto has = s.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>();
  std::string user = s.text(0);
  (void)s.step();  // completes the statement
  return std::optional<std::string>(user);
}

Result<void> Store::revokeRefreshTokensOf(const std::string& userID) {
  std::lock_guard lock(m_);
  Statement s(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?");
  return s.bind(userID).run();
}

// Takes the record by value, overwrites its ID and CreatedAt, and returns it as stored.
Result<EndpointRecord> Store::addEndpoint(EndpointRecord e) {
  std::lock_guard lock(m_);
  e.ID = newID();
  e.CreatedAt = nowText();
  Statement s(db_,
              "INSERT INTO endpoints (id, name, slug, description, is_active, signature_algo, rate_limit_per_sec, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(e.ID).bind(e.Name).bind(e.Slug).bind(e.Description).bind(std::int64_t{e.IsActive ? 1 : 0});
  s.bind(e.SignatureAlgo).bind(e.RateLimitPerSec).bind(e.CreatedAt);
  if (auto r = s.run(); !r) {
    if (s.constraintFailed()) return fail("endpoint " + e.Slug + " already exists");
    return fail(r.error());
  }
  return e;
}

Result<std::vector<EndpointRecord>> Store::listEndpoints() {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kEndpointColumns + " FROM endpoints ORDER BY created_at, slug").c_str());
  std::vector<EndpointRecord> out;
  for (;;) {
    auto has = s.step();
    if (!has) return fail(has.error());
    if (!*has) return out;
    out.push_back(endpointRow(s));
  }
}

Result<std::optional<EndpointRecord>> Store::findEndpoint(const std::string& slugOrID) {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kEndpointColumns + " FROM endpoints WHERE slug = ? OR id = ?").c_str());
  s.bind(slugOrID).bind(slugOrID);
  return firstRow<EndpointRecord>(s, endpointRow);
}

// Leaves the response columns at their defaults; finishEvent fills them in later under the same
// ID.
Result<void> Store::addEvent(const EventRecord& e) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "INSERT INTO events (id, endpoint_id, status, source_ip, content_type, idempotency_key, created_at, "
              "method, path, request_headers, request_body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(e.ID).bind(e.EndpointID).bind(e.Status).bind(e.SourceIP).bind(e.ContentType).bind(e.IdempotencyKey);
  s.bind(e.CreatedAt).bind(e.Method).bind(e.Path).bind(headersToText(e.RequestHeaders)).bindBlob(e.RequestBody);
  return s.run();
}

// Succeeds even when no event has this ID, because an UPDATE without matches is not an error.
Result<void> Store::finishEvent(const EventRecord& e) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "UPDATE events SET status = ?, response_status = ?, response_headers = ?, response_body = ?, error = ? "
              "WHERE id = ?");
  s.bind(e.Status).bind(e.ResponseStatus).bind(headersToText(e.ResponseHeaders)).bindBlob(e.ResponseBody);
  s.bind(e.Error).bind(e.ID);
  return s.run();
}

Result<std::vector<EventRecord>> Store::listEvents(std::int64_t limit, const std::string& endpointID) {
  std::lock_guard lock(m_);
  std::string sql = std::string("SELECT ") + kEventColumns + " FROM events";
  if (!endpointID.empty()) sql += " WHERE endpoint_id = ?";
  sql += " ORDER BY seq DESC LIMIT ?";
  Statement s(db_, sql.c_str());
  // The endpoint filter comes before LIMIT in the SQL, so its value must be bound first, and only
  // when the clause was added. SQLite treats a negative limit as no limit.
  if (!endpointID.empty()) s.bind(endpointID);
  s.bind(limit);
  std::vector<EventRecord> out;
  for (;;) {
    auto has = s.step();
    if (!has) return fail(has.error());
    if (!*has) return out;
    out.push_back(eventRow(s));
  }
}

Result<std::optional<EventRecord>> Store::eventByID(const std::string& id) {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kEventColumns + " FROM events WHERE id = ?").c_str());
  s.bind(id);
  return firstRow<EventRecord>(s, eventRow);
}

Result<bool> Store::daemonKnown(const std::string& id) {
  std::lock_guard lock(m_);
  Statement s(db_, "SELECT 1 FROM daemons WHERE id = ?");
  s.bind(id);
  // The row's content is irrelevant: step() already answers true for a row and false for none.
  return s.step();
}

// Inserts the daemon or, if the ID is known, overwrites its name, hostname and last_seen.
Result<void> Store::rememberDaemon(const std::string& id, const std::string& name, const std::string& hostname) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "INSERT INTO daemons (id, name, hostname, last_seen) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
              "name = excluded.name, hostname = excluded.hostname, last_seen = excluded.last_seen");
  return s.bind(id).bind(name).bind(hostname).bind(nowText()).run();
}

}  // namespace zv::relay
