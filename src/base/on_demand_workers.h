#pragma once
// Runs jobs off the caller's thread on threads started for them, at most
// `maxThreads` at once. A thread ends as soon as it finds no job waiting, so
// no thread waits between jobs: for work that comes seldom (a ping, a replay
// from the page) a thread start costs less than a thread kept idle.

#include <cstddef>
#include <functional>
#include <memory>

namespace zv {

class OnDemandWorkers {
 public:
  explicit OnDemandWorkers(std::size_t maxThreads = 1);
  // stop()
  ~OnDemandWorkers();
  OnDemandWorkers(const OnDemandWorkers&) = delete;
  OnDemandWorkers& operator=(const OnDemandWorkers&) = delete;

  // Jobs run in the order given; with several threads, side by side.
  // Dropped (destroyed on this thread) once stopped.
  void post(std::move_only_function<void()> job);
  // Drops the jobs not started yet and waits for those running. Idempotent;
  // not from a job.
  void stop();
  // Threads running now (for tests).
  std::size_t threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv
