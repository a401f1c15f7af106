// POSIX implementation of replacing a file as one step (platform layer).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::platform {

namespace {

// Creates a file no one else can have opened yet, next to `path`.
int createSibling(const std::string& path, unsigned mode, std::string& tempPath) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 100; ++tries) {
    tempPath = fmt::format("{}.{}-{}.tmp", path, processId(), counter++);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the rename itself survive a power cut. The new contents are already
// safe, so a failure here changes nothing for the caller.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<void> replaceWith(const std::string& p, std::string_view data, unsigned mode, bool setMode,
                         const BeforeReplace& beforeReplace) {
  std::string temp;
  int fd = createSibling(p, mode, temp);
  if (fd < 0) return fail(systemError("open", p, errno));

  Result<void> done = writeAll(fd, data, p);
  if (done && setMode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) done = fail(systemError("chmod", p, errno));
  if (done && ::fsync(fd) != 0) done = fail(systemError("sync", p, errno));
  if (::close(fd) != 0 && done) done = fail(systemError("close", p, errno));
  if (done && beforeReplace) done = beforeReplace(temp);
  if (done && ::rename(temp.c_str(), p.c_str()) != 0) done = fail(systemError("rename", p, errno));
  if (!done) {
    (void)::unlink(temp.c_str());
    return done;
  }
  syncFolder(dirName(p));
  return {};
}

}  // namespace

Result<void> replaceFile(std::string_view path, std::string_view data, unsigned mode,
                         const BeforeReplace& beforeReplace) {
  const std::string p(path);
  // A file being replaced passes its permissions on; the umask may narrow
  // them at creation, never widen them, so the copy is never more open.
  struct stat old {};
  const bool keepMode = ::stat(p.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (keepMode) mode = old.st_mode & 07777;
  return replaceWith(p, data, mode, keepMode, beforeReplace);
}

Result<void> replacePrivateFile(std::string_view path, std::string_view data) {
  const std::string p(path);
  struct stat old {};
  if (::lstat(p.c_str(), &old) == 0) {
    if (S_ISLNK(old.st_mode)) return fail(fmt::format("{} is a symbolic link; not writing through it", p));
    if (!S_ISREG(old.st_mode)) return fail(fmt::format("{} is not a regular file", p));
  }
  // The fchmod sets 0600 whatever the umask and whatever the old file had.
  return replaceWith(p, data, 0600, true, {});
}

}  // namespace zv::platform

#endif
