#include "asio/stop_requests_on_loop.h"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/platform/platform.h"

namespace zv {

namespace asio = boost::asio;

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)

struct StopRequestsOnLoop::Impl {
  platform::StopRequestWatch watch;
  std::optional<asio::posix::stream_descriptor> requests;

  void wait() {
    requests->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;  // released: the watch is going
      if (watch.take()) wait();
    });
  }
};

StopRequestsOnLoop::StopRequestsOnLoop(asio::io_context& ioc) : impl_(std::make_unique<Impl>()) {
  if (impl_->watch.descriptor() < 0) return;
  impl_->requests.emplace(ioc, impl_->watch.descriptor());
  impl_->wait();
}

StopRequestsOnLoop::~StopRequestsOnLoop() {
  // The descriptor is the watch's: the loop lets go of it without closing it.
  if (impl_->requests) (void)impl_->requests->release();
}

bool StopRequestsOnLoop::watching() const { return impl_->requests.has_value(); }

#else

// Windows: the system's thread raises the stop; nothing to watch.
struct StopRequestsOnLoop::Impl {};

StopRequestsOnLoop::StopRequestsOnLoop(asio::io_context&) : impl_(std::make_unique<Impl>()) {}
StopRequestsOnLoop::~StopRequestsOnLoop() = default;
bool StopRequestsOnLoop::watching() const { return false; }

#endif

}  // namespace zv
