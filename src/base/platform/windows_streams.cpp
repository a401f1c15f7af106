// Windows implementation of the standard-stream and log-file functions of
// the platform layer (service logging).
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

HANDLE handleOf(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
FileHandle fileHandleOf(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

DWORD stdHandleId(StdStream which) { return which == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }
int crtFd(StdStream which) { return which == StdStream::Output ? 1 : 2; }
std::FILE* crtStream(StdStream which) { return which == StdStream::Output ? stdout : stderr; }

// Other processes may read, rename or delete the file while it is open, as
// on POSIX: a log reader must not block the writer's rotation.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<FileHandle> openWith(std::string_view path, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), access, shareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::lastError("open", path));
  return fileHandleOf(h);
}

}  // namespace

// File modes have no direct counterpart: new files take the ACL of their
// folder, which under the user's profile keeps other users out.
Result<FileHandle> openAppendFile(std::string_view path, unsigned /*mode*/) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  return openWith(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
}

Result<FileHandle> openTruncatedFile(std::string_view path, unsigned /*mode*/) {
  return openWith(path, GENERIC_WRITE, CREATE_ALWAYS);
}

Result<std::int64_t> fileSizeOf(FileHandle h, std::string_view path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(h), &size)) return fail(win::lastError("stat", path));
  return static_cast<std::int64_t>(size.QuadPart);
}

Result<void> writeHandle(FileHandle h, std::string_view data, std::string_view path, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handleOf(h), data.data() + written, chunk, &n, nullptr)) return fail(win::lastError("write", path));
    written += n;
  }
  return {};
}

Result<std::size_t> readHandle(FileHandle h, char* buf, std::size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(h), buf, want, &n, nullptr)) {
    // The writing end of a pipe was closed: the end of input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(win::lastError("read"));
  }
  return static_cast<std::size_t>(n);
}

Result<void> closeHandle(FileHandle h, std::string_view path) {
  if (!::CloseHandle(handleOf(h))) return fail(win::lastError("close", path));
  return {};
}

Result<void> renamePath(std::string_view from, std::string_view to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(win::lastError("rename", std::string(from) + " " + std::string(to)));
  }
  return {};
}

Result<PipeEnds> makePipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // 64 KiB like a Linux pipe, so a burst of output does not stall the writer.
  if (!::CreatePipe(&r, &w, &sa, 64 * 1024)) return fail(win::lastError("pipe"));
  return PipeEnds{fileHandleOf(r), fileHandleOf(w)};
}

Result<void> replaceStdStream(StdStream which, FileHandle h) {
  // Three layers hold the stream: the Win32 standard handle, the C runtime's
  // descriptor 1 or 2, and the stdio FILE on top. Point all of them at `h`.
  std::fflush(crtStream(which));
  int fd = ::_open_osfhandle(static_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(handleOf(h));
    return fail("replace standard stream: cannot open a descriptor for the handle");
  }
  int target = crtFd(which);
  int rc = ::_dup2(fd, target);
  ::_close(fd);  // closes `h`; descriptor `target` holds its own duplicate
  if (rc != 0) return fail("replace standard stream: dup2 failed");
  ::_setmode(target, _O_BINARY);
  ::SetStdHandle(stdHandleId(which), reinterpret_cast<HANDLE>(::_get_osfhandle(target)));
  return {};
}

Result<void> discardStdStream(StdStream which) {
  auto h = openWith("NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return fail(h.error());
  return replaceStdStream(which, *h);
}

Result<void> writeStdStream(StdStream which, std::string_view data) {
  HANDLE h = ::GetStdHandle(stdHandleId(which));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // no such stream: like writing to the null device
  std::size_t written = 0;
  return writeHandle(fileHandleOf(h), data, which == StdStream::Output ? "stdout" : "stderr", written);
}

bool isTerminal(StdStream which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(stdHandleId(which)), &mode) != 0;
}

bool inputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> readInputLine() {
  std::string line;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char c = 0;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zv::platform

#endif
