#include "http/curl_multi_loop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http_client.h"
#include "http/out_of_descriptors.h"

namespace zv::http {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A socket of curl's, watched on the loop.
struct WatchedSocket {
  WatchedSocket(net::io_context& ioc, std::uint64_t serial) : socket(ioc), id(serial) {}
  tcp::socket socket;
  std::uint64_t id;       // tells a socket apart from a later one with the same descriptor
  bool borrowed = false;  // opened by curl itself: released, never closed, here
  int wanted = 0;         // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool waitingRead = false;
  bool waitingWrite = false;
};

}  // namespace

struct CurlMultiLoop::Impl {
  Finished finished;
  net::io_context ioc{1};  // run by one thread: its own posts skip the shared queue
  std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning{ioc.get_executor()};
  net::steady_timer timer{ioc};
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex stopMu;  // one stop at a time
  std::atomic<bool> stopped{false};

  // Only touched on the loop's thread.
  std::unordered_map<curl_socket_t, std::unique_ptr<WatchedSocket>> sockets;
  std::uint64_t nextSocketID = 0;
  Clock::time_point timeoutAt = Clock::time_point::max();  // when curl wants its timeout action
  bool timerWaiting = false;

  void act(curl_socket_t fd, int events);
  void collectFinished();
  void watch(curl_socket_t fd, WatchedSocket& w);
  void ready(curl_socket_t fd, std::uint64_t id, bool read, const boost::system::error_code& ec);
  void scheduleTimeout(long timeoutMs);
  void armTimer();
  void shutdown();

  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* user, curl_socket_t fd);
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* user);
};

void CurlMultiLoop::Impl::act(curl_socket_t fd, int events) {
  if (multi == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  collectFinished();
}

void CurlMultiLoop::Impl::collectFinished() {
  // Read every message before removing any handle: curl searches its
  // message queue on each removal.
  std::vector<std::pair<CURL*, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
  }
  for (auto [easy, rc] : done) finished(easy, rc);
}

void CurlMultiLoop::Impl::watch(curl_socket_t fd, WatchedSocket& w) {
  auto arm = [&](bool read) {
    bool& waiting = read ? w.waitingRead : w.waitingWrite;
    if (waiting || (w.wanted & (read ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    waiting = true;
    w.socket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                        [this, fd, id = w.id, read](const boost::system::error_code& ec) { ready(fd, id, read, ec); });
  };
  arm(true);
  arm(false);
}

void CurlMultiLoop::Impl::ready(curl_socket_t fd, std::uint64_t id, bool read, const boost::system::error_code& ec) {
  auto it = sockets.find(fd);
  if (it == sockets.end() || it->second->id != id) return;  // closed meanwhile
  (read ? it->second->waitingRead : it->second->waitingWrite) = false;
  if (!ec) {
    act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    it = sockets.find(fd);
    if (it == sockets.end() || it->second->id != id) return;
  } else if (ec != net::error::operation_aborted) {
    act(fd, CURL_CSELECT_ERR);
    it = sockets.find(fd);
    if (it == sockets.end() || it->second->id != id) return;
  }
  watch(fd, *it->second);
}

curl_socket_t CurlMultiLoop::Impl::openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* tag = static_cast<SocketTag*>(user);
  Impl* impl = tag->loop->impl_.get();
  if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  auto w = std::make_unique<WatchedSocket>(impl->ioc, impl->nextSocketID++);
  boost::system::error_code ec;
  // Fails cleanly, for this transfer only, when descriptors run out; the
  // owner may then let the transfer wait for one.
  w->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
  if (ec) {
    if (isOutOfDescriptors(ec)) tag->outOfDescriptors = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = w->socket.native_handle();
  impl->sockets[fd] = std::move(w);
  return fd;
}

int CurlMultiLoop::Impl::closeSocket(void* user, curl_socket_t fd) {
  static_cast<Impl*>(user)->sockets.erase(fd);  // closes it
  return 0;
}

int CurlMultiLoop::Impl::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* impl = static_cast<Impl*>(user);
  auto it = impl->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == impl->sockets.end()) return 0;
    boost::system::error_code ignored;
    it->second->wanted = 0;
    it->second->socket.cancel(ignored);
    if (it->second->borrowed) {
      (void)it->second->socket.release(ignored);
      impl->sockets.erase(it);
    }
    return 0;
  }
  if (it == impl->sockets.end()) {
    // A socket curl opened itself (its name resolver's, say): watched, but
    // left to curl to close.
    auto w = std::make_unique<WatchedSocket>(impl->ioc, impl->nextSocketID++);
    boost::system::error_code ec;
    w->socket.assign(tcp::v4(), fd, ec);
    if (ec) return -1;
    w->borrowed = true;
    it = impl->sockets.emplace(fd, std::move(w)).first;
  }
  it->second->wanted = what;
  impl->watch(fd, *it->second);
  return 0;
}

int CurlMultiLoop::Impl::onTimer(CURLM*, long timeoutMs, void* user) {
  static_cast<Impl*>(user)->scheduleTimeout(timeoutMs);
  return 0;
}

// curl moves its timeout with nearly every transfer that starts or ends, and
// moving the timer costs a system call each time. So the timer moves only
// when curl's time comes sooner than it fires; a timer that fires early is
// moved on to the time curl asked for last.
void CurlMultiLoop::Impl::scheduleTimeout(long timeoutMs) {
  if (timeoutMs < 0) {
    timeoutAt = Clock::time_point::max();
    return;
  }
  if (timeoutMs == 0) {
    // At once, but not from inside curl's own call.
    timeoutAt = Clock::time_point::max();
    net::post(ioc, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    return;
  }
  timeoutAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (timerWaiting && timer.expiry() <= timeoutAt) return;
  armTimer();
}

void CurlMultiLoop::Impl::armTimer() {
  timerWaiting = true;
  timer.expires_at(timeoutAt);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted) return;  // moved sooner, or stopped
    timerWaiting = false;
    if (timeoutAt == Clock::time_point::max()) return;
    if (Clock::now() < timeoutAt) return armTimer();
    timeoutAt = Clock::time_point::max();
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlMultiLoop::Impl::shutdown() {
  curl_multi_cleanup(multi);  // closes cached connections through closeSocket
  multi = nullptr;
  timer.cancel();
  for (auto& [fd, w] : sockets) {
    boost::system::error_code ignored;
    if (w->borrowed) (void)w->socket.release(ignored);
  }
  sockets.clear();
  keepRunning.reset();
  ioc.stop();
}

CurlMultiLoop::CurlMultiLoop(Finished finished) : impl_(std::make_unique<Impl>()) {
  ensureCurlInitialised();
  impl_->finished = std::move(finished);
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) {
    impl_->stopped = true;  // nothing can be sent
    return;
  }
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

CurlMultiLoop::~CurlMultiLoop() { stop(); }

bool CurlMultiLoop::running() const { return !impl_->stopped.load(); }

CURLM* CurlMultiLoop::multi() const { return impl_->multi; }

boost::asio::io_context& CurlMultiLoop::context() { return impl_->ioc; }

void CurlMultiLoop::openSocketsHere(CURL* easy, SocketTag& tag) {
  tag.loop = this;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &tag);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
}

bool CurlMultiLoop::add(CURL* easy) {
  return impl_->multi != nullptr && curl_multi_add_handle(impl_->multi, easy) == CURLM_OK;
}

void CurlMultiLoop::remove(CURL* easy) {
  if (impl_->multi != nullptr) curl_multi_remove_handle(impl_->multi, easy);
}

void CurlMultiLoop::post(std::move_only_function<void()> job) {
  if (impl_->stopped.load()) return;
  net::post(impl_->ioc, std::move(job));
}

void CurlMultiLoop::stop(std::function<void()> beforeCleanup) {
  std::lock_guard stopping(impl_->stopMu);
  if (!impl_->stopped.exchange(true)) {
    net::post(impl_->ioc, [impl = impl_.get(), before = std::move(beforeCleanup)] {
      if (before) before();
      impl->shutdown();
    });
  }
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

}  // namespace zv::http
