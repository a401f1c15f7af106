/*
 * Relays HTTP connections to one local port, with all network work done by coroutines on a single
 * thread. accept starts a serve for each client; serve reads the request head, records its first
 * line, then refuses or connects upstream and runs pipe once per direction. The request lines are
 * shared with the test's thread under a mutex.
 */
#include "support/connect_proxy.h"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>

namespace zv::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

struct ConnectProxy::Impl {
  net::io_context ioc;
  // Port 0 lets the system choose. The acceptor listens from construction, so port() is valid
  // before the thread runs.
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t upstreamPort = 0;
  int refuseWith = 0;
  std::thread thread;
  mutable std::mutex m;
  std::vector<std::string> lines;

  awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(use_awaitable));
      if (ec) co_return;
      // Spawned rather than awaited, so that a long tunnel does not hold up the next client.
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  // One direction; each side owns both sockets so that they outlive it.
  static awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(net::buffer(buf), net::as_tuple(use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await net::async_write(*to, net::buffer(buf, n), net::as_tuple(use_awaitable));
      if (wec) break;
    }
    // Passes on only the end of this direction; the other one may still carry data.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> serve(tcp::socket client) {
    std::string head;
    // n counts up to and including the blank line, but head may hold more. With "CONNECT a:443
    // HTTP/1.1" and 5 bytes sent early, n is 26 and head has 31 bytes; erasing n leaves the 5 for
    // upstream.
    auto [ec, n] = co_await net::async_read_until(client, net::dynamic_buffer(head), "\r\n\r\n",
                                                  net::as_tuple(use_awaitable));
    if (ec) co_return;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before any answer, so a client that has its answer finds its line in
      // requestLines().
      std::lock_guard lock(m);
      lines.push_back(line);
    }
    if (refuseWith != 0) {
      std::string answer = "HTTP/1.1 " + std::to_string(refuseWith) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(client, net::buffer(answer), net::as_tuple(use_awaitable));
      co_return;
    }
    tcp::socket upstream(ioc);
    auto [cec] = co_await upstream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), upstreamPort),
                                                 net::as_tuple(use_awaitable));
    if (cec) co_return;
    if (line.starts_with("CONNECT ")) {
      std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await net::async_write(client, net::buffer(established), net::as_tuple(use_awaitable));
      head.erase(0, n);  // what the client sent after its CONNECT request
    }
    // For a plain request this is the head unchanged, with whatever part of the body came along.
    if (!head.empty()) co_await net::async_write(upstream, net::buffer(head), net::as_tuple(use_awaitable));
    auto c = std::make_shared<tcp::socket>(std::move(client));
    auto u = std::make_shared<tcp::socket>(std::move(upstream));
    net::co_spawn(ioc, pipe(u, c), net::detached);
    co_await pipe(c, u);
  }
};

ConnectProxy::ConnectProxy(std::uint16_t upstreamPort, int refuseWith) : impl_(std::make_shared<Impl>()) {
  impl_->upstreamPort = upstreamPort;
  impl_->refuseWith = refuseWith;
  // Queued before the thread starts: run() returns at once when there is no work.
  net::co_spawn(impl_->ioc, impl_->accept(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Open tunnels could keep run() going, so it is stopped rather than left to finish.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(impl_->m);
  return impl_->lines;
}

}  // namespace zv::test
