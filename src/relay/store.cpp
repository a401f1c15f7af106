#include "relay/store.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <sqlite3.h>

#include "base/hex.h"
#include "sqlite/statement.h"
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

Error statementError(sqlite3* db, std::string_view) { return storeError(db); }

class Statement : public sqlite::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : sqlite::Statement(db, sql, statementError) {}
  Statement(sqlite3* db, const std::string& sql) : sqlite::Statement(db, sql, statementError) {}
};

constexpr const char* kUserColumns = "id, email, name, role, password_hash, created_at";
UserRecord userRow(const Statement& s) {
  return UserRecord{s.column(0), s.column(1), s.column(2), s.column(3), s.column(4), s.column(5)};
}

constexpr const char* kEndpointColumns =
    "id, name, slug, description, is_active, signature_algo, rate_limit_per_sec, created_at";
EndpointRecord endpointRow(const Statement& s) {
  return EndpointRecord{s.column(0), s.column(1), s.column(2), s.column(3), s.number(4) != 0, s.column(5), s.number(6),
                        s.column(7)};
}

constexpr const char* kEventColumns =
    "id, endpoint_id, status, source_ip, content_type, idempotency_key, created_at, method, path, request_headers, "
    "request_body, response_status, response_headers, response_body, error";
EventRecord eventRow(const Statement& s) {
  EventRecord e;
  e.ID = s.column(0);
  e.EndpointID = s.column(1);
  e.Status = s.column(2);
  e.SourceIP = s.column(3);
  e.ContentType = s.column(4);
  e.IdempotencyKey = s.column(5);
  e.CreatedAt = s.column(6);
  e.Method = s.column(7);
  e.Path = s.column(8);
  e.RequestHeaders = headersFromText(s.column(9));
  e.RequestBody = s.column(10);
  e.ResponseStatus = s.number(11);
  e.ResponseHeaders = headersFromText(s.column(12));
  e.ResponseBody = s.column(13);
  e.Error = s.column(14);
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

Result<void> Store::migrate() {
  char* err = nullptr;
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    return fail("store: " + text);
  }
  auto tenant = setting("tenant_id", newID());
  if (!tenant) return fail(tenant.error());
  auto secret = setting("token_secret", hexLower(randomBytes(32)));
  if (!secret) return fail(secret.error());
  tenantID_ = *tenant;
  tokenSecret_ = *secret;
  return {};
}

Result<std::string> Store::setting(const std::string& key, const std::string& valueIfMissing) {
  Statement ins(db_, "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)");
  if (auto r = ins.text(key).text(valueIfMissing).run(); !r) return fail(r.error());
  Statement sel(db_, "SELECT value FROM settings WHERE key = ?");
  sel.text(key);
  auto has = sel.step();
  if (!has) return fail(has.error());
  return sel.column(0);
}

Result<UserRecord> Store::addUser(const std::string& email, const std::string& name, const std::string& role,
                                  const std::string& passwordHash) {
  std::lock_guard lock(m_);
  UserRecord u{newID(), email, name, role, passwordHash, nowText()};
  Statement s(db_, "INSERT INTO users (id, email, name, role, password_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.text(u.ID).text(u.Email).text(u.Name).text(u.Role).text(u.PasswordHash).text(u.CreatedAt);
  if (auto r = s.run(); !r) {
    if (s.constraintFailed()) return fail("user " + email + " already exists");
    return fail(r.error());
  }
  return u;
}

Result<std::optional<UserRecord>> Store::userByEmail(const std::string& email) {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?").c_str());
  s.text(email);
  return firstRow<UserRecord>(s, userRow);
}

Result<std::optional<UserRecord>> Store::userByID(const std::string& id) {
  std::lock_guard lock(m_);
  Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  s.text(id);
  return firstRow<UserRecord>(s, userRow);
}

Result<std::int64_t> Store::countUsers() {
  std::lock_guard lock(m_);
  Statement s(db_, "SELECT COUNT(*) FROM users");
  auto has = s.step();
  if (!has) return fail(has.error());
  return s.number(0);
}

Result<void> Store::addRefreshToken(const std::string& tokenDigest, const std::string& userID, std::int64_t expiresAt) {
  std::lock_guard lock(m_);
  Statement s(db_, "INSERT INTO refresh_tokens (digest, user_id, expires_at) VALUES (?, ?, ?)");
  return s.text(tokenDigest).text(userID).integer(expiresAt).run();
}

Result<std::optional<std::string>> Store::useRefreshToken(const std::string& tokenDigest, std::int64_t now) {
  std::lock_guard lock(m_);
  // One statement: of two concurrent uses of the same token only one wins.
  Statement s(db_,
              "UPDATE refresh_tokens SET revoked = 1 WHERE digest = ? AND revoked = 0 AND expires_at > ? "
              "RETURNING user_id");
  s.text(tokenDigest).integer(now);
  auto has = s.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>();
  std::string user = s.column(0);
  (void)s.step();  // completes the statement
  return std::optional<std::string>(user);
}

Result<void> Store::revokeRefreshTokensOf(const std::string& userID) {
  std::lock_guard lock(m_);
  Statement s(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?");
  return s.text(userID).run();
}

Result<EndpointRecord> Store::addEndpoint(EndpointRecord e) {
  std::lock_guard lock(m_);
  e.ID = newID();
  e.CreatedAt = nowText();
  Statement s(db_,
              "INSERT INTO endpoints (id, name, slug, description, is_active, signature_algo, rate_limit_per_sec, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  s.text(e.ID).text(e.Name).text(e.Slug).text(e.Description).integer(e.IsActive ? 1 : 0);
  s.text(e.SignatureAlgo).integer(e.RateLimitPerSec).text(e.CreatedAt);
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
  s.text(slugOrID).text(slugOrID);
  return firstRow<EndpointRecord>(s, endpointRow);
}

Result<void> Store::addEvent(const EventRecord& e) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "INSERT INTO events (id, endpoint_id, status, source_ip, content_type, idempotency_key, created_at, "
              "method, path, request_headers, request_body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.text(e.ID).text(e.EndpointID).text(e.Status).text(e.SourceIP).text(e.ContentType).text(e.IdempotencyKey);
  s.text(e.CreatedAt).text(e.Method).text(e.Path).text(headersToText(e.RequestHeaders)).blob(e.RequestBody);
  return s.run();
}

Result<void> Store::finishEvent(const EventRecord& e) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "UPDATE events SET status = ?, response_status = ?, response_headers = ?, response_body = ?, error = ? "
              "WHERE id = ?");
  s.text(e.Status).integer(e.ResponseStatus).text(headersToText(e.ResponseHeaders)).blob(e.ResponseBody);
  s.text(e.Error).text(e.ID);
  return s.run();
}

Result<std::vector<EventRecord>> Store::listEvents(std::int64_t limit, const std::string& endpointID) {
  std::lock_guard lock(m_);
  std::string sql = std::string("SELECT ") + kEventColumns + " FROM events";
  if (!endpointID.empty()) sql += " WHERE endpoint_id = ?";
  sql += " ORDER BY seq DESC LIMIT ?";
  Statement s(db_, sql.c_str());
  if (!endpointID.empty()) s.text(endpointID);
  s.integer(limit);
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
  s.text(id);
  return firstRow<EventRecord>(s, eventRow);
}

Result<bool> Store::daemonKnown(const std::string& id) {
  std::lock_guard lock(m_);
  Statement s(db_, "SELECT 1 FROM daemons WHERE id = ?");
  s.text(id);
  return s.step();
}

Result<void> Store::rememberDaemon(const std::string& id, const std::string& name, const std::string& hostname) {
  std::lock_guard lock(m_);
  Statement s(db_,
              "INSERT INTO daemons (id, name, hostname, last_seen) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
              "name = excluded.name, hostname = excluded.hostname, last_seen = excluded.last_seen");
  return s.text(id).text(name).text(hostname).text(nowText()).run();
}

}  // namespace zv::relay
