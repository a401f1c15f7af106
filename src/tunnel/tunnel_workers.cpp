#include "tunnel/tunnel_workers.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zv::tunnel {

namespace {

namespace net = boost::asio;

// Below this many deliveries in flight, a new one's local request runs on
// the tunnel loop: one thread does the whole delivery, with no hand-off and
// no wake-up. Otherwise the forwarding thread takes the local side, so that
// the two threads share the work under load. Measured (tunnel_bench rows 1
// and 2): with 1 the added latency at 1 in flight falls by a third and 64
// in flight is as before; with 4, deliveries that come in bursts at 64 in
// flight mix both threads' work on the tunnel's and lost a quarter of the
// throughput.
constexpr std::size_t lightTraffic = 1;

// Passes everything on and counts the deliveries between their two calls.
class CountingObserver final : public DeliveryObserver {
 public:
  explicit CountingObserver(DeliveryObserver& inner) : inner_(inner) {}
  void deliveryReceived(const ReceivedDelivery& d) override {
    inFlight_.fetch_add(1, std::memory_order_relaxed);
    inner_.deliveryReceived(d);
  }
  void deliveryFinished(FinishedDelivery& d) override {
    inner_.deliveryFinished(d);
    inFlight_.fetch_sub(1, std::memory_order_release);
  }
  void tunnelStateChanged(const TunnelState& s) override { inner_.tunnelStateChanged(s); }
  std::size_t inFlight() const { return inFlight_.load(std::memory_order_acquire); }

 private:
  DeliveryObserver& inner_;
  std::atomic<std::size_t> inFlight_{0};
};

}  // namespace

// Pings come seldom (a few a minute at most), so no thread waits for them:
// one is started for a ping and ends once no other is waiting.
struct TunnelWorkers::Impl {
  Impl(forward::LocalForwarder::Options forwarding, DeliveryObserver& inner)
      : observer(inner), forwarder(std::move(forwarding)) {}
  // Before the forwarder: the connections it keeps there go first.
  net::io_context loop;
  CountingObserver observer;  // before the forwarder: its completions report here
  forward::LocalForwarder forwarder;
  std::mutex mu;
  std::deque<std::function<void()>> pings;
  bool stopping = false;
  bool answering = false;  // pingThread is taking pings
  std::thread pingThread;

  void runPings() {
    std::unique_lock lock(mu);
    while (!stopping && !pings.empty()) {
      auto job = std::move(pings.front());
      pings.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    answering = false;
  }
};

TunnelWorkers::TunnelWorkers() : TunnelWorkers(forward::LocalForwarder::Options{}) {}

TunnelWorkers::TunnelWorkers(forward::LocalForwarder::Options forwarding, DeliveryObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(forwarding), observer)) {}

TunnelWorkers::~TunnelWorkers() {
  std::thread last;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    last = std::move(impl_->pingThread);
  }
  if (last.joinable()) last.join();
  impl_->forwarder.stop();
  impl_->forwarder.endOn(impl_->loop);
}

forward::LocalForwarder& TunnelWorkers::forwarder() { return impl_->forwarder; }

DeliveryObserver& TunnelWorkers::observer() { return impl_->observer; }

std::size_t TunnelWorkers::deliveriesInFlight() const { return impl_->observer.inFlight(); }

void TunnelWorkers::answerPing(std::function<void()> job) {
  std::thread ended;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->pings.push_back(std::move(job));
    if (impl_->answering) return;  // the running thread takes it
    // The previous thread has left its loop: it is done or about to be.
    ended = std::move(impl_->pingThread);
    impl_->answering = true;
    impl_->pingThread = std::thread([impl = impl_.get()] { impl->runPings(); });
  }
  if (ended.joinable()) ended.join();
}

net::io_context& TunnelWorkers::loop() { return impl_->loop; }

net::io_context* TunnelWorkers::loopForLightTraffic() {
  return deliveriesInFlight() < lightTraffic ? &impl_->loop : nullptr;
}

bool TunnelWorkers::runLoopFor(std::stop_token stop, std::chrono::nanoseconds d) {
  auto& ioc = impl_->loop;
  // Shared with a stop signal that may come after the wait is over.
  auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::duration_cast<net::steady_timer::duration>(d));
  bool over = false;
  timer->async_wait([&over](const boost::system::error_code&) { over = true; });
  std::stop_callback wake(stop, [&ioc, timer] { net::post(ioc, [timer] { timer->cancel(); }); });
  while (!over) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  return stop.stop_requested();
}

}  // namespace zv::tunnel
