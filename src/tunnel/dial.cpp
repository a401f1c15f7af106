#include "tunnel/dial.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/platform/platform.h"
#include "http/proxy_env.h"
#include "tunnel/socket_errors.h"

namespace zv::tunnel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::redirect_error;
using net::use_awaitable;

// The answer of a name lookup that runs on a thread of its own, so that
// the dial limit can cut it short: a blocked lookup cannot be cancelled.
struct Lookup {
  std::mutex mu;
  bool done = false;
  std::function<void()> notify;  // cleared once nobody waits any more
  tcp::resolver::results_type results;
  beast::error_code ec;
};

// The system's name lookup, bounded by the dial limit.
awaitable<Result<tcp::resolver::results_type>> lookup(const std::string& host, const std::string& port,
                                                      std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await net::this_coro::executor;
  // Shared ownership lets the detached thread finish and store its answer even after the coroutine
  // has given up at the deadline.
  auto state = std::make_shared<Lookup>();
  auto wake = std::make_shared<net::steady_timer>(executor, deadline);
  // The timer doubles as a wake-up signal, since cancelling it ends the wait below early. The
  // cancel is posted because a timer must not be used from two threads at once.
  state->notify = [executor, wake] { net::post(executor, [wake] { wake->cancel(); }); };
  std::thread([state, host, port] {
    // The resolver needs a context, and one owned by this thread stays valid however long the
    // lookup blocks.
    net::io_context own;
    tcp::resolver resolver(own);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::lock_guard lock(state->mu);
    state->results = std::move(results);
    state->ec = ec;
    state->done = true;
    // Called under the lock, so that once the coroutine has cleared `notify` no call to it can be
    // under way.
    if (state->notify) state->notify();
  }).detach();
  beast::error_code ignored;
  co_await wake->async_wait(redirect_error(use_awaitable, ignored));
  std::lock_guard lock(state->mu);
  state->notify = nullptr;
  // `done` decides, not the timer's outcome: an answer that lands just as the limit passes is
  // still used.
  if (!state->done) co_return fail(fmt::format("dial tcp: lookup {}: i/o timeout", host), Error::Kind::TimedOut);
  if (state->ec) co_return fail(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(state->ec.message())));
  co_return std::move(state->results);
}

// HTTP CONNECT through a proxy, leaving a raw tunnel to the target.
awaitable<Result<void>> proxyConnect(TcpStream& tcpStream, const TunnelTarget& target,
                                     const zv::http::ProxyTarget& proxy) {
  std::string authority = target.host.find(':') != std::string::npos ? "[" + target.host + "]:" + target.port
                                                                      : target.host + ":" + target.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userInfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64Encode(proxy.userInfo));
  beast::error_code ec;
  co_await http::async_write(tcpStream, req, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(dialStepError("proxy", ec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(tcpStream, buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(dialStepError("proxy", ec));
  if (parser.get().result_int() != 200) {
    co_return fail(fmt::format("proxy: unexpected status {}", parser.get().result_int()));
  }
  if (buffer.size() != 0) co_return fail("proxy: unexpected data after CONNECT answer");
  co_return Result<void>{};
}

}  // namespace

template <class WS>
awaitable<Result<void>> dialWebSocket(WS& ws, const TunnelTarget& target, const DaemonHeaders& headers,
                                      std::chrono::milliseconds limit) {
  auto& tcpStream = beast::get_lowest_layer(ws);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  beast::error_code ec;

  auto proxy = zv::http::proxyFor(target.host, target.port, target.secure);
  std::string connectHost = proxy ? proxy->host : target.host;
  std::string connectPort = proxy ? proxy->port : target.port;
  auto endpoints = co_await lookup(connectHost, connectPort, deadline);
  if (!endpoints) co_return fail(endpoints.error());
  tcpStream.expires_at(deadline);
  co_await tcpStream.async_connect(*endpoints, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(dialStepError("dial tcp " + connectHost + ":" + connectPort + ": connect", ec));

  if (proxy) {
    if (auto tunnel = co_await proxyConnect(tcpStream, target, *proxy); !tunnel) co_return tunnel;
  }
  if constexpr (std::is_same_v<WS, SecureWebSocket>) {
    TlsStream& tls = ws.next_layer().next_layer();
    beast::error_code parseEc;
    net::ip::make_address(target.host, parseEc);
    if (parseEc && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return fail("tls: cannot set server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    co_await tls.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(dialStepError("tls", ec));
  }

  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  std::string hostName = platform::hostName();
  ws.set_option(websocket::stream_base::decorator([headers, hostName](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set("X-Daemon-Name", headers.name);
    req.set("X-Daemon-Hostname", hostName);
    req.set("X-Daemon-OS", std::string(platform::osName()) + "/" + std::string(platform::archName()));
    req.set("X-Daemon-Version", headers.version);
  }));
  co_await ws.async_handshake(target.hostHeader, target.resource, redirect_error(use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) co_return fail("websocket: bad handshake", Error::Kind::UpgradeRefused);
  if (ec) co_return fail(dialStepError("websocket handshake", ec));
  tcpStream.expires_never();
  co_return Result<void>{};
}

template awaitable<Result<void>> dialWebSocket(PlainWebSocket&, const TunnelTarget&, const DaemonHeaders&,
                                               std::chrono::milliseconds);
template awaitable<Result<void>> dialWebSocket(SecureWebSocket&, const TunnelTarget&, const DaemonHeaders&,
                                               std::chrono::milliseconds);

}  // namespace zv::tunnel
