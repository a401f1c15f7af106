#include "support/local_target.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>  // Windows: Asio brings its own headers, which must come first
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// `ioc` comes first so that it is built before the acceptor and destroyed after it.
struct LocalTarget::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<RecordedRequest> requests;
  // Only changed on the server's thread.
  std::size_t held = 0;
  // Atomic because tests read it from their own thread while the server updates it.
  std::atomic<std::size_t> peakHeld{0};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An error ends the accept loop; otherwise each accepted connection queues the next accept.
      if (ec) return;
      std::make_shared<Conn>(this, std::move(socket))->read();
      accept();
    });
  }

  // Each pending operation captures a shared pointer to the connection. When a callback returns
  // without starting another, the last pointer goes and the socket closes.
  struct Conn : std::enable_shared_from_this<Conn> {
    // The owner outlives every connection: its io_context holds them.
    Conn(Impl* owner, tcp::socket s) : impl(owner), stream(std::move(s)), timer(owner->ioc) {}
    Impl* impl;
    beast::tcp_stream stream;
    // Lives as long as the connection: bytes read past one request are the start of the next.
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> res;
    net::steady_timer timer;

    void read() {
      // A parser serves one message, so each request on a kept-alive connection gets a new one.
      parser.emplace();
      parser->body_limit(boost::none);  // webhooks of any size, as a real server may take
      auto self = shared_from_this();
      http::async_read(stream, buffer, *parser, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->req = self->parser->release();
        self->answer();
      });
    }

    void answer() {
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // "/hook?a=1" splits into "/hook" and "a=1". Without a "?", `q` is npos and substr takes the
      // whole target as the path.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      // Copied under the lock but called after it is released, so a handler may itself call
      // `requests` or `setHandler` without deadlock.
      Handler h;
      {
        std::lock_guard lock(impl->m);
        impl->requests.push_back(rec);
        h = impl->handler;
      }
      // Waiters wake before the handler runs, so a test that sees the request cannot assume it has
      // been answered.
      impl->cv.notify_all();
      // Runs on the only server thread: a handler that blocks holds up every connection. `delay`
      // is the way to answer late.
      LocalAnswer a = h ? h(rec) : LocalAnswer{200, {}, "ok", {}};
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      for (const auto& [k, v] : a.headers) res.insert(k, v);
      res.body() = a.body;
      // Sets the length header from the body, so it has to follow the body's assignment.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto self = shared_from_this();
      // Load, compare and store need no loop, as this thread is the sole writer. Two requests
      // whose delays overlap give a peak of 2.
      impl->peakHeld = std::max(impl->peakHeld.load(), ++impl->held);
      timer.expires_after(a.delay);
      timer.async_wait([self](beast::error_code) {
        // No longer held once the answer starts: the client cannot have it before this.
        --self->impl->held;
        // `res` is a member because the write goes on using it after this function has returned.
        http::async_write(self->stream, self->res, [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (self->res.keep_alive()) self->read();
        });
      });
    }
  };
};

LocalTarget::LocalTarget() : LocalTarget(Handler{}) {}

// Port 0 lets the system pick a free one, which `port` reads back.
LocalTarget::LocalTarget(Handler handler) : LocalTarget(std::move(handler), 0) {}

namespace {

// Programs the test starts later must not inherit the socket: one that did
// would keep the port taken (and a server's accepting) after the test lets
// it go.
void notInherited(tcp::acceptor& acceptor) {
#ifdef _WIN32
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(acceptor.native_handle())),
                         HANDLE_FLAG_INHERIT, 0);
#else
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

}  // namespace

// The handler is set before the thread starts, and the socket is marked before it listens.
LocalTarget::LocalTarget(Handler handler, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  notInherited(impl_->acceptor);
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  // Must come before `run`, which would return at once if no operation were pending.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stops and joins before `impl_` is freed, since the thread uses it through a raw pointer. Answers
// still waiting on their delay are dropped.
LocalTarget::~LocalTarget() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t LocalTarget::port() const { return impl_->acceptor.local_endpoint().port(); }

// Applies to requests not yet recorded; one already being answered has its own copy of the old
// handler.
void LocalTarget::setHandler(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> LocalTarget::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

// Counting for `waitForRequests` starts again from zero, while the peak is kept. Clearing alone
// would hold on to the vector's memory.
void LocalTarget::forgetRequests() {
  std::lock_guard lock(impl_->m);
  impl_->requests.clear();
  impl_->requests.shrink_to_fit();
}

std::size_t LocalTarget::requestCount() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests.size();
}

std::size_t LocalTarget::peakConcurrent() const { return impl_->peakHeld.load(); }

// `n` is the total since the start or the last `forgetRequests`, so it returns at once if that
// many are already there.
bool LocalTarget::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

namespace {

// Binds `acceptor` to a quiet port and says which; 0 when none was free.
std::uint16_t bindQuietPort(tcp::acceptor& acceptor) {
  // Below Linux's (32768-60999) and Windows' (49152-65535) outgoing ranges;
  // spread by process, so that tests running at once rarely try the same.
  static std::atomic<unsigned> next{20000u + static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() % 10000)};
  for (int tries = 0; tries < 200; ++tries) {
    // Stays within 20000 to 31999: a counter of 25000 leaves 1000 and gives port 21000.
    const auto port = static_cast<std::uint16_t>(20000u + (next++ % 12000u));
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    // A failed bind leaves the socket open, and it must be closed before it can be opened again.
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    notInherited(acceptor);
    // Bound without reuse_address and never set to listen: a taken port shows as an error, and
    // connecting to the chosen one is refused.
    acceptor.bind(ep, ec);
    if (!ec) return port;
  }
  return 0;
}

}  // namespace

// The probe closes on return, so the port is free but not reserved; another program could take it.
std::uint16_t quietPort() {
  net::io_context ioc;
  tcp::acceptor probe(ioc);
  return bindQuietPort(probe);
}

// Keeps the socket bound, so that the port stays taken though nothing answers on it.
struct HeldPort::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

HeldPort::HeldPort() : impl_(std::make_unique<Impl>()) { port_ = bindQuietPort(impl_->acceptor); }

HeldPort::~HeldPort() = default;

// Frees the port for a server to bind; `port_` keeps its number, and an error on closing is
// ignored.
void HeldPort::release() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace zv::test
