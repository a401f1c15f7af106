#pragma once
// How many threads this process has now: tests that check a thread ends
// when it has nothing to do.

#include <filesystem>
#include <system_error>

namespace zv::test {

// -1 where /proc does not tell.
inline long threadCount() {
#ifdef __linux__
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
#else
  return -1;
#endif
}

}  // namespace zv::test
