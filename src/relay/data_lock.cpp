#include "relay/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::relay {

namespace {

// The holder writes its ID right after locking; give it a moment.
std::string holderOf(int fd) {
  for (int tries = 0; tries < 50; ++tries) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Whole once the line has its end.
    auto end = text.find('\n');
    if (end != std::string_view::npos && end > 0 && text.find_first_not_of("0123456789") == end) {
      return std::string(text.substr(0, end));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace

std::string DataFolderLock::lockPath(const std::string& dataDir) { return joinPath({dataDir, "relay.lock"}); }

Result<DataFolderLock> DataFolderLock::acquire(const std::string& dataDir) {
  const std::string path = lockPath(dataDir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", path, errno));
  DataFolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(systemError("lock", path, errno));
    const std::string pid = holderOf(fd);
    return fail(fmt::format("data folder {} is in use by another zendrova-relay{}; stop it or choose another --data",
                            dataDir, pid.empty() ? "" : " (PID " + pid + ")"));
  }
  const std::string pid = std::to_string(platform::processId()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(systemError("write", path, errno));
  }
  return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Closing the descriptor releases the lock. The file stays: removing it
// would let a starting relay lock a file that is no longer the one in the
// folder.
DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zv::relay
