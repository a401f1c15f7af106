#pragma once
// One prepared SQLite statement, for the stores that keep their data in
// SQLite (the delivery history, the development relay). Values are always
// bound, never spliced into the SQL text; binding numbers the parameters in
// the order of the calls.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::sqlite {

// Makes the error of a failed step: `what` is "prepare" or "query".
using ErrorOf = Error (*)(sqlite3* db, std::string_view what);

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, ErrorOf errorOf);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Ready to run again with new values.
  void reset();
  Statement& text(std::string_view s);
  Statement& blob(std::string_view b);
  // Bound without a copy: `b` must stay unchanged until the statement has
  // stepped, and every step must bind it anew (a batch's bodies).
  Statement& blobInPlace(std::string_view b);
  Statement& integer(std::int64_t n);
  // True for a row, false when done; an error ends as an error.
  Result<bool> step();
  // Steps once, for statements that return no rows.
  Result<void> run();
  // The last step failed on a unique or primary key.
  bool constraintFailed() const;

  // The column's bytes (text or blob); empty for NULL.
  std::string column(int col) const;
  std::int64_t number(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  ErrorOf errorOf_;
  int index_ = 0;
};

}  // namespace zv::sqlite
