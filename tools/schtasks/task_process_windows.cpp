// The task's process on Windows: started detached with CreateProcessW,
// recognised by process ID plus creation time, ended with TerminateProcess.
#ifdef _WIN32

#include "task_process.h"

#include "base/platform/windows_util.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <thread>
#include <vector>

#include "base/win_cmdline.h"

namespace zv::standin {

namespace {

using platform::win::OwnedHandle;
using platform::win::widen;

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// This process's environment with `extraEnv` laid over it (names ignore
// letter case), as a sorted block for CreateProcessW.
std::wstring environmentBlock(const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> extraNames;
  for (const auto& [name, value] : extraEnv) extraNames.push_back(upper(widen(name)));
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* e = current; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring_view kv = e;
    // Names may begin with '=' (the per-drive working folders).
    auto eq = kv.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    if (std::find(extraNames.begin(), extraNames.end(), upper(kv.substr(0, eq))) != extraNames.end()) continue;
    entries.emplace_back(kv);
  }
  if (current != nullptr) ::FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : extraEnv) entries.push_back(widen(name + "=" + value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The process of a task that still runs; an invalid handle otherwise (ended,
// or its ID now belongs to another process).
OwnedHandle openRunning(const RunningTask& task, DWORD access) {
  if (task.pid <= 0) return {};
  OwnedHandle h(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                              static_cast<DWORD>(task.pid)));
  if (!h.valid()) return {};
  if (::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT || creationTime(h.get()) != task.startTime) return {};
  return h;
}

}  // namespace

Result<RunningTask> startDetached(const TaskAction& action, const std::map<std::string, std::string>& extraEnv) {
  // The Task Scheduler hands the argument line over as it is written.
  std::string line = quoteWindowsArg(action.command);
  if (!action.arguments.empty()) line += " " + action.arguments;
  std::wstring commandLine = widen(line);
  std::wstring env = environmentBlock(extraEnv);
  const std::wstring program = widen(action.command);
  const std::wstring folder = widen(action.workingDirectory);

  // Standard streams on the null device, and no other handle of ours.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return fail(platform::win::lastError("open", "NUL"));
  platform::win::InheritList inheritList({nul.get()});
  if (!inheritList.ok()) return fail(platform::win::lastError("start", action.command));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = inheritList.get();

  // Detached from the caller's console, and out of a job the caller runs in
  // (a job that closes with the caller would end the task with it), as the
  // Task Scheduler's own tasks are. A job that forbids leaving keeps it.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD extra) {
    std::wstring cmd = commandLine;  // CreateProcessW may write into it
    return ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags | extra, env.data(),
                            folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  };
  if (!create(CREATE_BREAKAWAY_FROM_JOB)) {
    if (::GetLastError() != ERROR_ACCESS_DENIED || !create(0)) {
      return fail(platform::win::lastError("start", action.command));
    }
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  return RunningTask{static_cast<int>(pi.dwProcessId), creationTime(process.get())};
}

bool isRunning(const RunningTask& task) { return openRunning(task, 0).valid(); }

void endTask(const RunningTask& task, std::chrono::milliseconds grace) {
  // A program without a console or window has no gentler request to end on
  // Windows; the Task Scheduler ends it the same way. The grace bounds the
  // wait for it to be gone.
  OwnedHandle h = openRunning(task, PROCESS_TERMINATE);
  if (!h.valid()) return;
  ::TerminateProcess(h.get(), 1);
  ::WaitForSingleObject(h.get(), static_cast<DWORD>(grace.count()));
}

}  // namespace zv::standin

#endif
