#pragma once
// A long-running child process (such as `zendrova listen`) whose output is
// collected in the background, so a test can wait for lines to appear and
// stop the process at the end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

class ChildProcess {
 public:
  ChildProcess(std::string program, std::vector<std::string> args,
               const std::map<std::string, std::optional<std::string>>& env);
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text` (count times); false on time-out.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout, std::size_t count = 1) const;
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits for the process to end by itself; its exit code, or nothing.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void kill();
  int pid() const { return pid_; }

 private:
  // Reads a pipe (a descriptor, or a HANDLE on Windows) until its end.
  void pump(std::intptr_t pipe, std::string& sink);

  int pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE of the process
  void* job_ = nullptr;      // HANDLE of the job that holds it and its children
#endif
  std::optional<int> exitCode_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

std::size_t countOf(const std::string& haystack, const std::string& needle);

}  // namespace zv::test
