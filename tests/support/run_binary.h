#pragma once
// Runs a program (by default the built zendrova) as a child process with a
// chosen environment and standard input, capturing both output streams, and
// killing it when it outlives its time limit.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program_paths.h"

namespace zv::test {

struct RunOptions {
  std::string program = ZV_BINARY;
  std::vector<std::string> args;
  // Variables to set (an empty optional removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int exitCode = -1;     // -1 when killed by a signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

RunResult runProgram(const RunOptions& options);

// This process's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);
// This process's environment by name (each platform's own half).
std::map<std::string, std::string> currentEnvironment();
// Pointers for exec/spawn, ending in a null pointer; valid while `texts` lives.
std::vector<char*> cStrings(std::vector<std::string>& texts);

// A temporary folder removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` may hold '/'; the result uses the system's separator, as the
  // program's own messages do.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// HOME and LOCALAPPDATA in temporary folders, for running zendrova in isolation.
struct IsolatedHome {
  TempDir home;
  TempDir localAppData;
  std::map<std::string, std::optional<std::string>> env() const;
  RunResult run(std::vector<std::string> args, std::string stdinData = "") const;
};

// The variable that names the user's home folder: USERPROFILE on Windows.
const char* homeVariable();

// False on Windows, where files are kept private by the profile folder's
// access list and have no permission bits to check.
bool hasPermissionBits();

// File helpers for assertions.
std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& data);
unsigned fileMode(const std::string& path);  // permission bits, e.g. 0600

// Ends a process that is not a child of the test at once (SIGKILL, or
// TerminateProcess on Windows); nothing when it is gone.
void killProcess(int pid);

}  // namespace zv::test
