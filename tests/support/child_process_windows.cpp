// Starting, watching and ending a long-running test program on Windows.
#ifdef _WIN32

#include "support/child_process.h"

#include "support/spawn_windows.h"

namespace zv::test {

namespace {

// Implements the process class with Windows handles. The constructor takes over the handles of the
// spawned program and starts one reader thread per stream; waitExit and kill both end the whole
// job, which closes the pipes' write ends held by its processes and so lets the readers finish.
HANDLE handleOf(void* p) { return static_cast<HANDLE>(p); }

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  SpawnedProgram child = spawnProgram(program, args, env, false);
  pid_ = static_cast<int>(child.pid);
  // release() hands ownership to this object; kill() closes both handles.
  process_ = child.process.release();
  job_ = child.job.release();
  outReader_ = std::thread([this, h = child.output.release()] { pump(reinterpret_cast<std::intptr_t>(h), out_); });
  errReader_ = std::thread([this, h = child.error.release()] { pump(reinterpret_cast<std::intptr_t>(h), err_); });
}

void ChildProcess::pump(std::intptr_t pipe, std::string& sink) {
  // Owns the pipe's read end, closing it when the reader finishes.
  platform::win::OwnedHandle h(reinterpret_cast<HANDLE>(pipe));
  drainHandle(h.get(), [&](const char* p, std::size_t n) {
    {
      std::lock_guard lock(m_);
      sink.append(p, n);
    }
    cv_.notify_all();
  });
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  if (process_ == nullptr) return std::nullopt;
  if (::WaitForSingleObject(handleOf(process_), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(handleOf(process_), &code);
  // Stored before kill(), which sets -1 only where no code is known yet.
  exitCode_ = static_cast<int>(code);
  kill();  // whatever it started goes too, so the readers see the end
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitCode_;
}

void ChildProcess::kill() {
  // A null job means an earlier call has already ended it and closed the handles.
  if (job_ == nullptr) return;
  ::TerminateJobObject(handleOf(job_), 1);
  ::WaitForSingleObject(handleOf(process_), INFINITE);
  ::CloseHandle(handleOf(job_));
  ::CloseHandle(handleOf(process_));
  job_ = process_ = nullptr;
  if (!exitCode_) exitCode_ = -1;
  pid_ = -1;
}

}  // namespace zv::test

#endif
