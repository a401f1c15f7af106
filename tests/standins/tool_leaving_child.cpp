// A stand-in for a tool that misbehaves the way some real ones do:
//   linger  prints to both streams, starts a copy of itself that inherits
//           them and lives on, prints that copy's process ID and exits with 3;
//   hold    (the copy) sleeps two minutes, holding the streams open;
//   hang    prints a line and never ends on its own (two minutes at most).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void sleepLong() { std::this_thread::sleep_for(std::chrono::minutes(2)); }

// Starts `hold` with this process's standard streams; its process ID, or -1.
long startHolder(const char* self) {
#ifdef _WIN32
  (void)self;
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(exe) + L"\" hold";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "hold", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold") {
    sleepLong();
    return 0;
  }
  if (mode == "hang") {
    std::printf("started\n");
    std::fflush(stdout);
    sleepLong();
    return 0;
  }
  if (mode == "linger") {
    std::printf("tool output\n");
    std::fflush(stdout);
    std::fprintf(stderr, "tool error\n");
    std::fflush(stderr);
    long child = startHolder(argv[0]);
    std::printf("child %ld\n", child);
    std::fflush(stdout);
    return 3;
  }
  std::fprintf(stderr, "usage: tool_leaving_child linger|hold|hang\n");
  return 2;
}
