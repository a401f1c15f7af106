#pragma once
// Starting a test program on Windows: its standard streams on pipes, its
// environment changed as asked, and the program with everything it starts
// in a job that ends them all when the job's handle closes.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

struct SpawnedProgram {
  platform::win::OwnedHandle process;
  platform::win::OwnedHandle job;
  platform::win::OwnedHandle input;   // writing end of standard input; invalid without input
  platform::win::OwnedHandle output;  // reading end of standard output
  platform::win::OwnedHandle error;   // reading end of standard error
  DWORD pid = 0;
};

// Throws std::runtime_error when the program cannot be started. Without
// `withInput` standard input is the null device.
SpawnedProgram spawnProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env, bool withInput);

// Reads the handle to its end, handing each chunk to `onData`.
void drainHandle(HANDLE h, const std::function<void(const char*, std::size_t)>& onData);

}  // namespace zv::test

#endif
