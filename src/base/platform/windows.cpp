// Windows implementation of the general parts of the platform layer. All
// text crosses the system boundary as UTF-16 and is UTF-8 inside the program.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::platform {

namespace win {

// Converts text between UTF-8 and UTF-16, words Windows error codes, and implements the
// environment, path and file functions on the wide-character API. Arguments are widened just
// before a system call and results narrowed right after it, so callers see only UTF-8. Several
// calls report text of unknown length, so their callers loop with a growing buffer, and the
// meaning of the returned length differs from call to call. Common error codes are mapped to errno
// values first, which gives them the same wording as on POSIX systems.
std::wstring widen(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text never reaches it.
  if (utf8.empty()) return {};
  // The first call only measures. As the length is passed explicitly, the view needs no
  // terminating null and none is counted: the two bytes of "é" give n == 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Measures first, as in widen, but n counts bytes here, so one UTF-16 unit may need up to three.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// Returns 0 for a code without an equivalent, which tells errorText to ask Windows for the
// wording.
int posixEquivalent(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return 0;
  }
}

}  // namespace

std::string errorText(DWORD code) {
  if (int e = posixEquivalent(code); e != 0) return errnoText(e);
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the odd cast and the
  // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such as
  // %1.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buf),
                             0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // System messages end in a full stop and a line break. "The handle is invalid.\r\n" becomes "the
  // handle is invalid" after this loop and the lower-casing below, so it fits after a colon.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "windows error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Takes the code as an argument because the attribute query below may change the thread's last
// error.
Error systemError(std::string_view op, std::string_view path, DWORD code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  // Opening or deleting a folder as a file is refused as "access denied";
  // say what is really wrong, as POSIX systems do.
  if (code == ERROR_ACCESS_DENIED && !path.empty()) {
    DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      msg += ": " + errnoText(EISDIR);
      return Error(std::move(msg));
    }
  }
  msg += ": " + errorText(code);
  // Missing files, folders and drives get the NotExist kind, so callers can test for absence
  // without comparing text.
  return Error(std::move(msg), posixEquivalent(code) == ENOENT ? Error::Kind::NotExist : Error::Kind::Generic);
}

}  // namespace win

using win::narrow;
using win::widen;

std::string_view osName() { return "windows"; }
std::string_view archName() { return "amd64"; }
char pathSeparator() { return '\\'; }
std::string_view executableSuffix() { return ".exe"; }

bool lookupEnv(std::string_view name, std::string& value) {
  std::wstring wname = widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // 0 can mean unset or set to nothing. The last error was cleared before the call, so a code
    // left by an earlier call cannot be taken for "not found".
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();
      return true;
    }
    // On success n leaves out the terminating null. A value of 300 characters first returns 301,
    // the buffer grows to that, and the second call returns 300. Looping also covers a value that
    // grows between two calls.
    if (n < buf.size()) {
      value = narrow(std::wstring_view(buf.data(), n));
      return true;
    }
    buf.resize(n);  // n counts the terminating null here
  }
}

std::string getEnv(std::string_view name) {
  std::string value;
  // The result can be ignored: `value` stays empty when the variable is unset.
  lookupEnv(name, value);
  return value;
}

Result<void> setEnv(std::string_view name, std::string_view value) {
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
    return fail(win::lastError("setenv", name));
  }
  return {};
}

std::string homeDir() {
  // Like Go's os.UserHomeDir: the user profile folder.
  return getEnv("USERPROFILE");
}

std::string hostName() {
  wchar_t buf[256];
  DWORD size = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return "";
  // On success the call has changed size from the buffer's capacity to the name's length without
  // the null.
  return narrow(std::wstring_view(buf, size));
}

int processId() { return static_cast<int>(::GetCurrentProcessId()); }

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError("GetModuleFileName"));
    // A path that does not fit is cut off and n equals the buffer size. The needed length is not
    // reported, so the buffer doubles, from 260 to 520 and so on.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> resolveSymlinks(std::string_view path) {
  // Access 0 is enough to ask for the name and works on files that may not be read. Without
  // FILE_FLAG_BACKUP_SEMANTICS folders could not be opened. The path must exist.
  win::OwnedHandle h(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(win::lastError("lstat", path));
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return fail(win::lastError("lstat", path));
    // If the buffer is too small, n is the needed size including the null, so one resize to n is
    // normally enough.
    if (n < buf.size()) {
      std::wstring p(buf.data(), n);
      // The answer has the long-path prefix: \\?\C:\... or \\?\UNC\server\share\...
      if (p.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(std::wstring_view(p).substr(8));
      // The UNC form is tested first because it starts with this prefix too. Cutting 4 characters
      // turns \\?\C:\x into C:\x; for \\?\UNC\server\share, 8 are cut and two backslashes put
      // back, giving \\server\share.
      if (p.starts_with(L"\\\\?\\")) return narrow(std::wstring_view(p).substr(4));
      return narrow(p);
    }
    buf.resize(n);
  }
}

namespace {

// A path that does not exist gives false as well, so makeDirs needs a second query to tell a file
// from nothing.
bool isDirectory(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "C:" or "C:\": a drive root, which always exists when it is usable at all.
bool isDriveRoot(std::string_view p) {
  // The length is checked first, so p[1] and p[2] are read only where they exist.
  return (p.size() == 2 || (p.size() == 3 && (p[2] == '\\' || p[2] == '/'))) && p[1] == ':';
}

}  // namespace

Result<void> makeDirs(std::string_view path, unsigned mode) {
  // Folders get the ACL they inherit from their parent: under the user's
  // profile that already keeps other users out, which is what `mode` asks.
  std::string p = cleanPath(path);
  std::wstring wp = widen(p);
  if (isDirectory(wp) || isDriveRoot(p)) return {};
  // Something other than a folder has the name. The errno variant of systemError is named in full
  // because the code is ENOTDIR, not a Windows code.
  if (::GetFileAttributesW(wp.c_str()) != INVALID_FILE_ATTRIBUTES) return fail(zv::systemError("mkdir", p, ENOTDIR));
  std::string parent = dirName(p);
  if (parent != p && parent != "." && parent != "\\" && parent != "/") {
    // Parents come first, since CreateDirectoryW creates just the last part of a path.
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // Another process may have created the folder since the check above, so "already exists" counts
  // as success.
  if (!::CreateDirectoryW(wp.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(win::lastError("mkdir", p));
  }
  return {};
}

Result<std::string> readFile(std::string_view path) {
  // Full sharing lets the file be read while another process has it open for writing, and does not
  // stop others from renaming or deleting it meanwhile.
  win::OwnedHandle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::lastError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(win::lastError("read", path));
    // A successful read of 0 bytes marks the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<void> writeFile(std::string_view path, std::string_view data, unsigned mode) {
  auto h = openTruncatedFile(path, mode);
  if (!h) return fail(h.error());
  std::size_t written = 0;
  auto w = writeHandle(*h, data, path, written);
  // The handle is closed even after a failed write, and the write error then takes precedence. A
  // failed close alone also makes the call fail.
  auto c = closeHandle(*h, path);
  if (!w) return w;
  return c;
}

Result<void> copyFile(std::string_view from, std::string_view to, unsigned /*mode*/) {
  // FALSE allows an existing target to be overwritten. The error text names the source, even if
  // the target caused the failure.
  if (!::CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE)) return fail(win::lastError("copy", from));
  return {};
}

Result<void> removeFile(std::string_view path) {
  if (!::DeleteFileW(widen(path).c_str())) return fail(win::lastError("remove", path));
  return {};
}

// Folders count as existing too, and any failure to read the attributes counts as absent.
bool fileExists(std::string_view path) { return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace zv::platform

#endif
