#pragma once
// Live events that delivery threads hand to the page's I/O thread. Posting
// each one would wake that thread two or three times per delivery, and the
// wake-up costs the posting thread more than the event itself. So the first
// event of a run wakes it, and it publishes whatever has gathered a few
// milliseconds later, in the order the events came.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zv::inspect {

class GatheredEvents {
 public:
  using Publish = std::function<void(std::string type, std::string data)>;

  // `publish` runs on `ioc`'s thread; it must outlive the loop's run.
  GatheredEvents(boost::asio::io_context& ioc, std::chrono::milliseconds gather, Publish publish);

  // From any thread.
  void push(std::string type, std::string data);

  // On the I/O thread: publishes what has gathered now, for an event made
  // there that must come after them.
  void publishGathered();

 private:
  boost::asio::io_context& ioc_;
  std::chrono::milliseconds gather_;
  Publish publish_;
  boost::asio::steady_timer timer_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> queued_;
  bool armed_ = false;  // the I/O thread has been asked to publish them
};

}  // namespace zv::inspect
