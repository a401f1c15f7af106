#pragma once
// Live events that delivery threads hand to the page's I/O thread. Posting
// each one would wake that thread two or three times per delivery, and the
// wake-up costs the posting thread more than the event itself. So the first
// event of a run wakes it, and it publishes whatever has gathered a few
// milliseconds later, in the order the events came.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zv::inspect {

template <class Event>
class GatheredEvents {
 public:
  using Publish = std::function<void(Event)>;

  // `publish` runs on `ioc`'s thread; it must outlive the loop's run.
  GatheredEvents(boost::asio::io_context& ioc, std::chrono::milliseconds gather, Publish publish)
      : ioc_(ioc), gather_(gather), publish_(std::move(publish)), timer_(ioc) {}

  // From any thread.
  void push(Event event) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(event));
      if (armed_) return;
      armed_ = true;
    }
    boost::asio::post(ioc_, [this] {
      timer_.expires_after(gather_);
      timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) publishGathered();
      });
    });
  }

  // On the I/O thread: publishes what has gathered now, for an event made
  // there that must come after them.
  void publishGathered() {
    std::vector<Event> run;
    {
      std::lock_guard lock(mutex_);
      run.swap(queued_);
      // What comes from here on arms a new run; a timer still set for this
      // one then finds little or nothing.
      armed_ = false;
    }
    for (auto& event : run) publish_(std::move(event));
  }

 private:
  boost::asio::io_context& ioc_;
  std::chrono::milliseconds gather_;
  Publish publish_;
  boost::asio::steady_timer timer_;
  std::mutex mutex_;
  std::vector<Event> queued_;
  bool armed_ = false;  // the I/O thread has been asked to publish them
};

}  // namespace zv::inspect
