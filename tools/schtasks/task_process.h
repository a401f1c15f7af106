#pragma once
// The process a task runs: started detached from the caller, recognised
// again later (process ID plus start time, so a reused ID does not count),
// and ended.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "task_xml.h"

namespace zv::standin {

struct RunningTask {
  int pid = 0;
  // When it started: clock ticks since boot on POSIX (as /proc reports
  // it), the creation time in 100 ns units on Windows.
  std::uint64_t startTime = 0;
};

// Starts the action's command with its arguments in its working folder,
// detached from the caller (its own session, or on Windows no console and
// out of the caller's job) with its standard streams on the null device, with
// this process's environment plus `extraEnv`. Returns once the program runs.
Result<RunningTask> startDetached(const TaskAction& action, const std::map<std::string, std::string>& extraEnv);

// Whether the process still runs (a zombie does not).
bool isRunning(const RunningTask& task);

// POSIX: TERM to the task's process group, then KILL when it outlives
// `grace`. Windows: TerminateProcess, then up to `grace` for it to be gone.
void endTask(const RunningTask& task, std::chrono::milliseconds grace);

}  // namespace zv::standin
