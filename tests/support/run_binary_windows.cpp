// Running programs, temporary folders and file modes on Windows.
#ifdef _WIN32

#include "support/run_binary.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/spawn_windows.h"

namespace zv::test {

using platform::win::narrow;

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated texts closed by an empty one; adding the length plus 1
  // steps to the next.
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string kv = narrow(e);
    // Names may begin with '=' (the per-drive working folders).
    auto eq = kv.find('=', 1);
    // For "=C:=C:\work" the search from index 1 finds the '=' at 3, so the name is "=C:" and the
    // value "C:\work".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return vars;
}

RunResult runProgram(const RunOptions& options) {
  SpawnedProgram child = spawnProgram(options.program, options.args, options.env, true);
  RunResult result;
  // Writing and both readings each have a thread because these pipe calls block: handling one
  // stream at a time could leave the program stuck on another that is full.
  std::thread writer([&child, &options] {
    DWORD written = 0;
    if (!options.stdinData.empty()) {
      ::WriteFile(child.input.get(), options.stdinData.data(), static_cast<DWORD>(options.stdinData.size()), &written,
                  nullptr);
    }
    // Closing the writing end is what lets the program see the end of its input.
    child.input.reset();
  });
  std::thread outReader([&] { drainHandle(child.output.get(), [&](const char* p, std::size_t n) { result.out.append(p, n); }); });
  std::thread errReader([&] { drainHandle(child.error.get(), [&](const char* p, std::size_t n) { result.err.append(p, n); }); });

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative remainder cast to DWORD would become a very long wait, hence the floor of 0.
  if (::WaitForSingleObject(child.process.get(), static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0) {
    result.timedOut = true;
  }
  // Whatever the program left running goes too, so the pipes reach their end.
  ::TerminateJobObject(child.job.get(), 1);
  // The readers fill `result` through references, so it is complete, and may be returned, only
  // after these joins.
  writer.join();
  outReader.join();
  errReader.join();
  DWORD code = 0;
  // After a time-out exitCode keeps its -1, so the code 1 given to TerminateJobObject is not taken
  // for the program's own.
  if (!result.timedOut && ::GetExitCodeProcess(child.process.get(), &code)) result.exitCode = static_cast<int>(code);
  return result;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("zvtest-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name in use leads to
    // another random number rather than a shared folder.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

void killProcess(int pid) {
  platform::win::OwnedHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // No handle means there is no process to end, or none that may be opened, and the call does
  // nothing.
  if (!h.valid()) return;
  ::TerminateProcess(h.get(), 1);
  ::WaitForSingleObject(h.get(), 5000);
}

unsigned fileMode(const std::string& path) {
  struct _stat64 st {};
  if (::_wstat64(platform::win::widen(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace zv::test

#endif
