// Windows implementation of the console functions of the platform layer:
// UTF-8 arguments and output, colours, the desktop check and the password
// read.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform/platform.h"

namespace zv::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

namespace {

struct ConsoleState {
  UINT outputCodePage = 0;
  DWORD outMode = 0, errMode = 0;
  bool outIsConsole = false, errIsConsole = false;
};
ConsoleState previousConsole;

void restoreConsole() {
  if (previousConsole.outputCodePage != 0) ::SetConsoleOutputCP(previousConsole.outputCodePage);
  if (previousConsole.outIsConsole) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), previousConsole.outMode);
  if (previousConsole.errIsConsole) ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), previousConsole.errMode);
}

bool enableColours(HANDLE h, DWORD& previous) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &previous)) return false;
  ::SetConsoleMode(h, previous | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

}  // namespace

void prepareConsole() {
  // Line ends stay "\n" in pipes and files, as the program writes them.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  previousConsole.outIsConsole = enableColours(::GetStdHandle(STD_OUTPUT_HANDLE), previousConsole.outMode);
  previousConsole.errIsConsole = enableColours(::GetStdHandle(STD_ERROR_HANDLE), previousConsole.errMode);
  if (previousConsole.outIsConsole || previousConsole.errIsConsole) {
    previousConsole.outputCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
    // The console outlives the program: leave it as it was found.
    std::atexit(restoreConsole);
  }
}

void exitIfStartedFromDesktop() {
  const DWORD self = ::GetCurrentProcessId();
  auto processes = win::processSnapshot();
  DWORD parent = 0;
  for (const auto& p : processes) {
    if (p.pid == self) parent = p.parentPid;
  }
  if (parent == 0) return;
  for (const auto& p : processes) {
    if (p.pid == parent && p.exeName == L"explorer.exe") {
      std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n", stderr);
      std::fflush(stderr);
      ::Sleep(5000);
      std::exit(1);
    }
  }
}

namespace {

// The input handle and mode that the control handler puts back. Written
// before the handler is installed and left alone while it is.
HANDLE passwordInput = nullptr;
DWORD savedInputMode = 0;

// Runs on a thread of its own when Ctrl+C, Ctrl+Break or a close arrives:
// restore the console, then let the next handler (by default the one that
// ends the process) do what it would have done.
BOOL WINAPI restoreOnControl(DWORD /*event*/) {
  ::SetConsoleMode(passwordInput, savedInputMode);
  return FALSE;
}

// Quiet console input for its lifetime, restored on every way out.
class QuietConsole {
 public:
  explicit QuietConsole(HANDLE in) {
    passwordInput = in;
    ::SetConsoleCtrlHandler(restoreOnControl, TRUE);
    DWORD quiet = (savedInputMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
    ok_ = ::SetConsoleMode(in, quiet) != 0;
    error_ = ::GetLastError();
  }
  ~QuietConsole() {
    ::SetConsoleMode(passwordInput, savedInputMode);
    ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }

 private:
  bool ok_ = false;
  DWORD error_ = 0;
};

// Removes the last character: on the console the unit typed is a character,
// and dropping half of a multi-byte one would leave broken UTF-8.
void dropLastCharacter(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;  // stop after the lead byte
  }
}

}  // namespace

Result<std::string> readPassword() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!::GetConsoleMode(in, &savedInputMode)) return fail(win::errorText(::GetLastError()));

  QuietConsole quiet(in);
  if (!quiet.ok()) return fail(win::errorText(quiet.error()));

  // Read UTF-16 characters and keep the password in UTF-8, whatever the
  // console's input code page is.
  std::string password;
  wchar_t pendingHigh = 0;
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(in, &c, 1, &n, nullptr)) return fail(win::errorText(::GetLastError()));
    if (n == 0) {
      if (password.empty()) return fail("EOF");
      return password;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      pendingHigh = c;
      continue;
    }
    switch (c) {
      case L'\b':
      case 0x7f:
        dropLastCharacter(password);
        break;
      case L'\n':
        break;
      case L'\r':
        return password;
      default: {
        wchar_t pair[2] = {pendingHigh, c};
        password += pendingHigh != 0 ? win::narrow(std::wstring_view(pair, 2)) : win::narrow(std::wstring_view(&c, 1));
      }
    }
    pendingHigh = 0;
  }
}

}  // namespace zv::platform

#endif
