// Windows implementation of replacing a file as one step (platform layer).
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

// Creates a file no one else can have opened yet, next to `path`. Like
// every new file it takes the ACL of its folder (see openAppendFile).
win::OwnedHandle createSibling(const std::string& path, std::string& tempPath) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 100; ++tries) {
    tempPath = fmt::format("{}.{}-{}.tmp", path, processId(), counter++);
    win::OwnedHandle h(::CreateFileW(win::widen(tempPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid() || ::GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return {};
}

Result<void> writeAll(HANDLE h, std::string_view data, const std::string& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + written, chunk, &n, nullptr)) return fail(win::lastError("write", path));
    written += n;
  }
  return {};
}

// A virus scanner or an indexer that has just opened either file makes the
// replacement fail for a moment; try a few times before giving up.
bool moveOver(const std::wstring& from, const std::wstring& to) {
  for (int tries = 0;; ++tries) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD code = ::GetLastError();
    if (tries >= 4 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) return false;
    ::Sleep(static_cast<DWORD>(50 * (tries + 1)));
  }
}

}  // namespace

Result<void> replaceFile(std::string_view path, std::string_view data, unsigned /*mode*/,
                         const BeforeReplace& beforeReplace) {
  const std::string p(path);
  std::string temp;
  win::OwnedHandle h = createSibling(p, temp);
  if (!h.valid()) return fail(win::lastError("open", p));

  Result<void> done = writeAll(h.get(), data, p);
  if (done && !::FlushFileBuffers(h.get())) done = fail(win::lastError("sync", p));
  if (!::CloseHandle(h.release()) && done) done = fail(win::lastError("close", p));
  if (done && beforeReplace) done = beforeReplace(temp);
  if (done && !moveOver(win::widen(temp), win::widen(p))) done = fail(win::lastError("rename", p));
  if (!done) {
    (void)::DeleteFileW(win::widen(temp).c_str());
    return done;
  }
  return {};
}

Result<void> replacePrivateFile(std::string_view path, std::string_view data) {
  const DWORD attrs = ::GetFileAttributesW(win::widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail(fmt::format("{} is a symbolic link; not writing through it", path));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(fmt::format("{} is not a regular file", path));
  }
  // A new file takes its folder's ACL, which in the user's folders is the user's own.
  return replaceFile(path, data, 0600);
}

}  // namespace zv::platform

#endif
