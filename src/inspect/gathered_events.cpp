#include "inspect/gathered_events.h"

#include <boost/asio/post.hpp>

namespace zv::inspect {

GatheredEvents::GatheredEvents(boost::asio::io_context& ioc, std::chrono::milliseconds gather, Publish publish)
    : ioc_(ioc), gather_(gather), publish_(std::move(publish)), timer_(ioc) {}

void GatheredEvents::push(std::string type, std::string data) {
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(std::move(type), std::move(data));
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

void GatheredEvents::publishGathered() {
  std::vector<std::pair<std::string, std::string>> run;
  {
    std::lock_guard lock(mutex_);
    run.swap(queued_);
    // Whatever comes from here on arms a new run; a timer still set for
    // this one then finds little or nothing.
    armed_ = false;
  }
  for (auto& [type, data] : run) publish_(std::move(type), std::move(data));
}

}  // namespace zv::inspect
