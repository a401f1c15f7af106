// POSIX implementation of the standard-stream and log-file functions of the
// platform layer (service logging).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

int fdOf(FileHandle h) { return static_cast<int>(h); }

int streamFd(StdStream which) { return which == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO; }

// The mode counts only when the call creates the file, and the umask may narrow it; an existing
// file keeps its permissions. An open interrupted by a signal is tried again.
Result<FileHandle> openWith(std::string_view path, int flags, unsigned mode) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(systemError("open", p, errno));
  return FileHandle{fd};
}

// dup2 that survives signals; the kernel may report EBUSY while another
// thread opens a file at the same descriptor number.
bool dup2Retry(int from, int to) {
  for (;;) {
    if (::dup2(from, to) >= 0) return true;
    if (errno != EINTR && errno != EBUSY) return false;
  }
}

}  // namespace

// With O_APPEND the kernel moves to the end of the file before each write, so existing contents
// are kept.
Result<FileHandle> openAppendFile(std::string_view path, unsigned mode) { return openWith(path, O_APPEND, mode); }

Result<FileHandle> openTruncatedFile(std::string_view path, unsigned mode) { return openWith(path, O_TRUNC, mode); }

// Asks the open descriptor, so the size is right even if the file has been renamed since; the path
// serves only the error text.
Result<std::int64_t> fileSizeOf(FileHandle h, std::string_view path) {
  struct stat st {};
  if (::fstat(fdOf(h), &st) != 0) return fail(systemError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

// On failure `written` holds the bytes that went out before the error, so a caller can tell how
// much of `data` is already there.
Result<void> writeHandle(FileHandle h, std::string_view data, std::string_view path, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fdOf(h), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    // A write may take less than it was given: if 4 of 10 bytes go out, the next round sends the
    // other 6 from offset 4.
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> readHandle(FileHandle h, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fdOf(h), buf, size);
    // Zero means the end of the input; a short count is passed on as it is, without filling the
    // buffer.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(systemError("read", "", errno));
  }
}

Result<void> closeHandle(FileHandle h, std::string_view path) {
  // After EINTR the descriptor is gone on Linux, so no retry.
  if (::close(fdOf(h)) != 0 && errno != EINTR) return fail(systemError("close", path, errno));
  return {};
}

// An existing file at `to` is replaced in one step; both paths must lie on the same file system.
Result<void> renamePath(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return fail(systemError("rename", f + " " + t, errno));
  return {};
}

Result<PipeEnds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  return PipeEnds{fds[0], fds[1]};
}

// Takes over `h`: once copied onto the stream it is closed, also when dup2 fails. If it already is
// the stream's descriptor, it stays open.
Result<void> replaceStdStream(StdStream which, FileHandle h) {
  int target = streamFd(which);
  if (fdOf(h) == target) return {};
  // dup2 clears close-on-exec on the copy: children inherit the stream.
  bool ok = dup2Retry(fdOf(h), target);
  // Saved first, because the close that follows may overwrite errno.
  int e = errno;
  ::close(fdOf(h));
  if (!ok) return fail(systemError("dup2", "", e));
  return {};
}

Result<void> discardStdStream(StdStream which) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", "/dev/null", errno));
  return replaceStdStream(which, fd);
}

Result<void> writeStdStream(StdStream which, std::string_view data) {
  std::size_t written = 0;
  return writeHandle(FileHandle{streamFd(which)}, data, which == StdStream::Output ? "/dev/stdout" : "/dev/stderr",
                     written);
}

bool isTerminal(StdStream which) { return ::isatty(streamFd(which)) == 1; }

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// Reads one byte at a time so that nothing after the line end is taken from standard input. An
// empty line gives an empty string, while the end of input or an error before any byte gives
// nullopt.
std::optional<std::string> readInputLine() {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A last line without a line end still counts: "ab" followed by the end of input returns "ab".
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line += c;
  }
  // Drops the carriage return of a CRLF line end, so "ab\r\n" gives "ab".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zv::platform

#endif
