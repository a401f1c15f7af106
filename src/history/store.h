#pragma once
// The history on disk: SQLite in write-ahead-log mode, so that any number of
// processes read while one writes. Caps by count and by size; the oldest
// deliveries go first. A file that is not a history (or is damaged) is moved
// aside and a new one started: reading the history never stops the tunnel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "history/record.h"

struct sqlite3;

namespace zv::history {

struct Caps {
  std::int64_t maxRows = 1000;
  std::int64_t maxBytes = 50ll << 20;
};

// What a record counts against the size cap, its headers left out: never
// more than the store counts, so that records the queue lets go on this
// account are ones the cap would drop as they are stored.
std::int64_t storedBytesAtLeast(const Record& r);

// What `list` selects; empty members select everything.
struct Filter {
  std::int64_t limit = 20;
  std::int64_t beforeRow = 0;     // rows below this only (paging); 0: no bound
  std::string statusClass{};        // "2xx" to "5xx", one code ("500") or "failed"
  std::string endpoint{};           // endpoint name or ID prefix, letter case ignored
  std::string method{};             // exact, letter case ignored
  std::string pathText{};           // contained in the path
  std::string bodyText{};           // contained in the request or answer body
  std::int64_t sinceMs = 0;       // received at or after (Unix ms)
};

// Accepted values of Filter::statusClass.
bool validStatusClass(std::string_view s);

// What a partial clear deletes; empty members delete everything.
struct ClearFilter {
  std::int64_t beforeMs = 0;  // received before (Unix ms); 0: no bound
  std::string endpoint{};     // as Filter::endpoint
};

class Store {
 public:
  // Opens (creating it 0600, its folder 0700) the history at `path`. A file
  // that is damaged or belongs to something else is renamed aside; `notice`
  // then receives a line saying so.
  static Result<std::unique_ptr<Store>> open(const std::string& path, Caps caps = {},
                                             const std::function<void(const std::string&)>& notice = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds the records in one transaction, giving each its row, then applies
  // the caps. Records the caps would drop at once (older ones of a batch
  // larger than the caps keep) are not written, and keep row 0.
  // `notRecorded` deliveries that never reached the history (dropped by the
  // recorder) are added to the count that notRecorded() reads, in the same
  // transaction. A file found damaged by the write is moved aside (with a
  // notice) and the records go into a new one.
  Result<void> add(std::vector<Record>& records, std::uint64_t notRecorded = 0);
  Result<std::int64_t> add(Record record);

  // Newest first; headers and bodies are left empty (sizes are filled).
  Result<std::vector<Record>> list(const Filter& f) const;
  Result<std::optional<Record>> get(std::int64_t row) const;
  // A row number, or a prefix of at least 8 characters of a delivery or
  // event ID; an unknown or ambiguous ID is an error that says which.
  Result<Record> resolve(std::string_view id) const;
  Result<std::int64_t> count() const;
  // Deliveries the recorder could not keep since the history was last
  // cleared, by every run that wrote to this file.
  Result<std::int64_t> notRecorded() const;
  // Removes every delivery and the count of those not recorded.
  Result<void> clear();
  // Returns how many deliveries were deleted.
  Result<std::int64_t> clear(const ClearFilter& f);
  // Opened for reading only (the folder cannot be written): adding fails.
  bool readOnly() const { return readOnly_; }

  const std::string& path() const { return path_; }

 private:
  Store() = default;
  Result<void> connect();
  void disconnect();
  Result<void> connectReadOnly();
  Result<void> prepare();
  Result<void> walMode();
  Result<void> addedColumns();
  Result<void> describeColumns();
  Result<void> write(std::vector<Record>& records, std::uint64_t notRecorded);
  Result<void> applyCaps();

  sqlite3* db_ = nullptr;
  std::string path_;
  Caps caps_;
  std::function<void(const std::string&)> notice_;
  bool foreign_ = false;  // a database, but not one of ours
  bool readOnly_ = false;
  bool hasCounters_ = false;
  bool hasHeld_ = false;  // the held deliveries' table and the redelivery link are there
  std::string summaryColumns_;  // as this file can give them
  int lastCode_ = 0;  // SQLite's result of the last failed write
  std::int64_t pageSize_ = 4096;
  std::int64_t vacuumPages_ = 1024;  // free pages that make a vacuum worth it
};

// The history's place in a configuration folder.
std::string historyPath(const std::string& configDir);

}  // namespace zv::history
