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
  std::uint64_t startTime = 0;  // in clock ticks since boot, as /proc reports it
};

// Starts the action's command with its arguments in its working folder, in a
// session of its own with its standard streams on the null device, with this
// process's environment plus `extraEnv`. Returns once the program is executing.
Result<RunningTask> startDetached(const TaskAction& action, const std::map<std::string, std::string>& extraEnv);

// Whether the process still runs (a zombie does not).
bool isRunning(const RunningTask& task);

// TERM to the task's process group, then KILL when it outlives `grace`.
void endTask(const RunningTask& task, std::chrono::milliseconds grace);

}  // namespace zv::standin
