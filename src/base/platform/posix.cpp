// POSIX implementation of the general parts of the platform layer.
#ifndef _WIN32

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::platform {

// Answers questions about the running process and its environment, and reads, writes, copies and
// removes files through direct POSIX calls. Incoming views are first copied into a std::string,
// because the system calls need a terminating null that a view does not promise. Functions
// returning a Result report failure with the operation, the path and the errno value; getEnv and
// hostName give an empty string instead. The functions keep no state between calls, and each
// descriptor is opened and closed within one function.
std::string_view osName() { return "linux"; }
std::string_view archName() { return "amd64"; }
char pathSeparator() { return '/'; }
std::string_view executableSuffix() { return ""; }

// Skips argv[0], so argc == 3 gives argv[1] and argv[2]. With argc == 0 the offset is 0 and the
// range is empty instead of starting past its end.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepareConsole() {}

// OpenSSL's default certificate files and folders hold the trusted roots.
bool usesSystemCertificateStore() { return false; }
Result<std::vector<std::string>> systemRootCertificates() { return std::vector<std::string>{}; }

// An unset variable and one set to nothing both give an empty string; lookupEnv tells them apart.
std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// `value` is left untouched when the variable is unset.
bool lookupEnv(std::string_view name, std::string& value) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return false;
  value = v;
  return true;
}

Result<void> setEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return fail(systemError("setenv", name, errno));
  }
  return {};
}

std::string homeDir() {
  // Like Go's os.UserHomeDir: $HOME, and nothing else.
  return getEnv("HOME");
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zero at its end survives even if the name
  // fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int processId() { return static_cast<int>(::getpid()); }

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating null, so the length has to come from n.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Result<std::string> resolveSymlinks(std::string_view path) {
  char buf[PATH_MAX];
  // realpath needs the path to exist, so a missing file is an error here.
  if (::realpath(std::string(path).c_str(), buf) == nullptr) return fail(systemError("lstat", path, errno));
  return std::string(buf);
}

// Works from the top down by recursion: for /a/b/c with only /a present, the calls for /a/b and
// then /a come first, /a returns at once, and /a/b and /a/b/c are created on the way back.
Result<void> makeDirs(std::string_view path, unsigned mode) {
  std::string p = cleanPath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", p, ENOTDIR));
  }
  std::string parent = dirName(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", p, errno));
  }
  return {};
}

Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", p, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return fail(systemError("read", p, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> writeFile(std::string_view path, std::string_view data, unsigned mode) {
  std::string p(path);
  // `mode` counts only when the file is created; an existing file is emptied and keeps its
  // permissions.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(systemError("open", p, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(systemError("write", p, e));
    }
    // A write may take only part of the data, so the next round starts after the bytes already
    // accepted.
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (::close(fd) != 0) return fail(systemError("close", p, errno));
  return {};
}

Result<void> copyFile(std::string_view from, std::string_view to, unsigned mode) {
  std::string src(from), dst(to);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // The source is opened first, so a missing source leaves the destination untouched.
  if (in < 0) return fail(systemError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(systemError("open", dst, e));
  }
  // Must run straight after the failing call, since it reads errno before closing both
  // descriptors.
  auto failed = [&](const char* op, const std::string& path) -> Result<void> {
    int e = errno;
    ::close(in);
    ::close(out);
    return fail(systemError(op, path, e));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", src);
    if (n == 0) break;
    // If 1000 bytes were read and the first write takes 600, the second starts at offset 600 with
    // 400 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed("write", dst);
      off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return fail(systemError("close", dst, errno));
  return {};
}

Result<void> removeFile(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return fail(systemError("remove", p, errno));
  return {};
}

bool fileExists(std::string_view path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent, as does a path that
  // cannot be examined.
  return ::stat(std::string(path).c_str(), &st) == 0;
}

void exitIfStartedFromDesktop() {}

}  // namespace zv::platform

#endif
