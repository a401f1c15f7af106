#pragma once
// Keeps a second `serve` off a data folder that a running relay uses. The
// lock file holds the running relay's process ID for the message; the lock
// itself is the system's (flock), so it ends with the process however the
// process ends and a killed relay never blocks the next start.

#include <string>

#include "base/error.h"

namespace zv::relay {

class DataFolderLock {
 public:
  // Locks `dataDir` (which must exist) for as long as the returned object
  // lives; fails at once, naming the folder and the holder's process ID,
  // when another process holds it.
  static Result<DataFolderLock> acquire(const std::string& dataDir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

  static std::string lockPath(const std::string& dataDir);

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zv::relay
