#pragma once
// The process's stop requests (platform::StopSignals) watched on an Asio
// loop that runs anyway, so that no thread of their own waits for them
// meanwhile (see platform::StopRequestWatch). The stop's callbacks then run
// on this loop's thread.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace zv {

class StopRequestsOnLoop {
 public:
  // Before the loop runs, or on its thread.
  explicit StopRequestsOnLoop(boost::asio::io_context& ioc);
  // Once the loop has ended, or on its thread.
  ~StopRequestsOnLoop();
  StopRequestsOnLoop(const StopRequestsOnLoop&) = delete;
  StopRequestsOnLoop& operator=(const StopRequestsOnLoop&) = delete;

  // Whether this loop watches (false: another watcher does, or there is
  // nothing to watch).
  bool watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv
