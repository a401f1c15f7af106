#include "sqlite/statement.h"

#include <sqlite3.h>

namespace zv::sqlite {

Statement::Statement(sqlite3* db, const std::string& sql, ErrorOf errorOf) : db_(db), errorOf_(errorOf) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::reset() {
  sqlite3_reset(stmt_);
  index_ = 0;
}

Statement& Statement::text(std::string_view s) {
  // An empty view may have no data, which SQLite would bind as NULL.
  if (stmt_ != nullptr) {
    sqlite3_bind_text(stmt_, ++index_, s.empty() ? "" : s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Statement& Statement::blob(std::string_view b) {
  if (stmt_ != nullptr) {
    sqlite3_bind_blob(stmt_, ++index_, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Statement& Statement::blobInPlace(std::string_view b) {
  if (stmt_ != nullptr) {
    sqlite3_bind_blob(stmt_, ++index_, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  return *this;
}

Statement& Statement::integer(std::int64_t n) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, ++index_, n);
  return *this;
}

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return fail(errorOf_(db_, "prepare"));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(errorOf_(db_, "query"));
}

Result<void> Statement::run() {
  auto r = step();
  if (!r) return fail(r.error());
  return {};
}

bool Statement::constraintFailed() const {
  const int code = sqlite3_extended_errcode(db_);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::string Statement::column(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Statement::number(int col) const { return sqlite3_column_int64(stmt_, col); }

}  // namespace zv::sqlite
