#ifdef _WIN32

#include "support/spawn_windows.h"

#include <stdexcept>

#include "base/win_cmdline.h"
#include "support/run_binary.h"

namespace zv::test {

namespace {

using platform::win::OwnedHandle;
using platform::win::widen;

struct PipePair {
  OwnedHandle parentEnd, childEnd;
};

// A pipe whose child end can be inherited and whose parent end cannot.
PipePair makePipe(bool childReads) {
  // TRUE makes both ends inheritable, and the flag is then cleared on the parent's end. A child
  // that inherited the writing end of its own input would never see it end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  PipePair p{OwnedHandle(childReads ? w : r), OwnedHandle(childReads ? r : w)};
  ::SetHandleInformation(p.parentEnd.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& env) {
  std::wstring block;
  for (const auto& kv : environmentWith(env)) {
    block += widen(kv);
    block += L'\0';
  }
  // One more null ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  block += L'\0';
  return block;
}

}  // namespace

SpawnedProgram spawnProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env, bool withInput) {
  SpawnedProgram child;
  PipePair out = makePipe(false), err = makePipe(false);
  PipePair in;
  if (withInput) {
    in = makePipe(true);
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    in.childEnd = OwnedHandle(
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  }

  child.job = OwnedHandle(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A program that asks may leave the job: the schtasks stand-in starts its
  // task that way, which outlives the call as a real scheduled task does.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  platform::win::InheritList inherit({in.childEnd.get(), out.childEnd.get(), err.childEnd.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.childEnd.get();
  si.StartupInfo.hStdOutput = out.childEnd.get();
  si.StartupInfo.hStdError = err.childEnd.get();
  si.lpAttributeList = inherit.get();

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = widen(windowsCommandLine(argv));
  std::wstring envBlock = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  const std::wstring path = widen(program);
  // Wine now and then fails a start with "internal error" when several
  // programs start at once on busy processors; the same call succeeds a
  // moment later. Anything else is the test's to report.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         envBlock.data(), nullptr, &si.StartupInfo, &pi)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      throw std::runtime_error("spawn " + program + ": " + platform::win::errorText(error));
    }
    ::Sleep(200);
  }
  child.process = OwnedHandle(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  ::AssignProcessToJobObject(child.job.get(), pi.hProcess);
  ::ResumeThread(pi.hThread);
  child.pid = pi.dwProcessId;
  child.input = std::move(in.parentEnd);
  child.output = std::move(out.parentEnd);
  child.error = std::move(err.parentEnd);
  return child;
}

void drainHandle(HANDLE h, const std::function<void(const char*, std::size_t)>& onData) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A pipe whose writers are all gone makes ReadFile fail, so a failure is the normal end here
    // and is not reported.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    onData(buf, n);
  }
}

}  // namespace zv::test

#endif
