// Windows implementation of the child-process functions of the platform
// layer: running a tool and finding a process by its program file.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <tlhelp32.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/win_cmdline.h"
#include "base/path.h"
#include "base/text.h"
#include "base/platform/platform.h"

namespace zv::platform {

namespace win {

std::vector<ProcessEntry> processSnapshot() {
  std::vector<ProcessEntry> out;
  OwnedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    out.push_back(ProcessEntry{e.th32ProcessID, e.th32ParentProcessID, e.szExeFile});
  }
  return out;
}

}  // namespace win

namespace {

bool isRegularFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool hasExtension(std::string_view name) {
  auto slash = name.find_last_of("\\/");
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

Error notFound(std::string_view program) {
  return Error("exec: " + goQuote(program) + ": executable file not found in %PATH%");
}

// The program file for `program`: a name with a folder part is used as it
// is; a bare name is looked up in the folders of PATH only (never in the
// working folder), with ".exe" added when it has no extension of its own.
Result<std::wstring> findProgram(std::string_view program) {
  std::string candidate(program);
  if (!hasExtension(program)) candidate += executableSuffix();
  if (program.find_first_of("\\/:") != std::string_view::npos) {
    std::wstring w = win::widen(candidate);
    if (isRegularFile(w)) return w;
    return fail(notFound(program));
  }
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring w = win::widen(joinPath({dir, candidate}));
      if (isRegularFile(w)) return w;
    }
    start = end + 1;
  }
  return fail(notFound(program));
}

}  // namespace

Result<ToolOutput> runTool(std::string_view program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  auto exe = findProgram(program);
  if (!exe) return fail(exe.error());
  const std::string exePath = win::narrow(*exe);

  // One pipe takes standard output and error together; input is the null device.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  if (!::CreatePipe(&rawRead, &rawWrite, &inherit, 0)) return fail(win::lastError("pipe"));
  win::OwnedHandle readEnd(rawRead), writeEnd(rawWrite);
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  win::OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return fail(win::lastError("open", "NUL"));

  win::InheritList inheritList({writeEnd.get(), nul.get()});
  if (!inheritList.ok()) return fail(win::lastError("fork/exec", exePath));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inheritList.get();

  std::vector<std::string> argv{exePath};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = win::widen(windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe->c_str(), commandLine.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(win::lastError("fork/exec", exePath));
  }
  win::OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // Only the child holds the writing end now: the reads end when it exits.
  writeEnd.reset();
  nul.reset();

  // The tool's end, not the pipe's, ends the call: a process the tool left
  // behind (Wine's desktop process, say) may hold the writing end for ever.
  // An anonymous pipe cannot be waited on, so its contents are peeked at.
  ToolOutput result;
  auto drain = [&] {
    char buf[4096];
    DWORD avail = 0;
    while (::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD n = 0;
      if (!::ReadFile(readEnd.get(), buf, avail < sizeof buf ? avail : DWORD{sizeof buf}, &n, nullptr) || n == 0) return;
      result.output.append(buf, n);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (::WaitForSingleObject(process.get(), 10) != WAIT_TIMEOUT) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      result.timedOut = true;
      break;
    }
  }
  drain();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(win::lastError("wait", exePath));
  result.exitCode = result.timedOut ? -1 : static_cast<int>(code);
  return result;
}

namespace {

// The full path of a process's program file; empty when it cannot be read
// (another user's process, or one that has ended).
std::wstring imagePathOf(DWORD pid) {
  win::OwnedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return {};
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) return {};
  buf.resize(size);
  return buf;
}

std::wstring fullPath(const std::wstring& p) {
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  // File names on Windows ignore case.
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring fileNameOf(const std::wstring& p) {
  auto pos = p.find_last_of(L"\\/");
  return pos == std::wstring::npos ? p : p.substr(pos + 1);
}

}  // namespace

int findProcessByExecutable(std::string_view exePath) {
  const std::wstring wanted = fullPath(win::widen(exePath));
  const std::wstring wantedName = fileNameOf(wanted);
  const DWORD self = ::GetCurrentProcessId();
  for (const auto& p : win::processSnapshot()) {
    // The snapshot names each program file; open only those that may match.
    if (p.pid == self || p.pid == 0 || !samePath(p.exeName, wantedName)) continue;
    std::wstring image = imagePathOf(p.pid);
    if (!image.empty() && samePath(fullPath(image), wanted)) return static_cast<int>(p.pid);
  }
  return 0;
}

bool processRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

}  // namespace zv::platform

#endif
