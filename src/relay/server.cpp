// The HTTP side of the relay: listener, TLS, one session per connection,
// hand-off of tunnel upgrades, and the wait for a daemon's answer to a
// webhook at the public entrance.
#include <array>
#include <csignal>
#include <memory>
#include <optional>

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "asio/http_answer.h"
#include "base/text.h"
#include "relay/log.h"
#include "relay/relay_app.h"
#include "relay/server_detail.h"

namespace zv::relay {

namespace detail {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kRequestReadLimit = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);

// Copies everything out of the Beast request, so the result can go to a worker thread without
// referring to the session.
HttpRequest toHttpRequest(const Request& req, const std::string& remote) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name = asciiLower(std::string(field.name_string()));
    auto [it, fresh] = out.headers.emplace(name, std::string(field.value()));
    // emplace leaves an existing entry alone, so a repeated header is appended: "a" and then "b"
    // become "a, b".
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.body = req.body();
  out.remoteAddress = remote;
  return out;
}

// One client connection, plain or TLS. Control runs in a circle: readRequest, onRead, one of three
// routes (tunnel, webhook, plain handler), reply, and back to readRequest while the connection is
// kept alive. No list holds the sessions: each pending callback owns a shared_ptr to its session,
// which ends when the last callback is gone. Work done elsewhere must therefore post back to the
// stream's executor before it touches members.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, std::string remote, ServerContext& ctx, bool tls)
      : stream_(std::move(stream)), remote_(std::move(remote)), ctx_(ctx), tls_(tls) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestReadLimit);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return logLine("TLS handshake from " + self->remote_ + " failed: " + ec.message());
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

 private:
  void readRequest() {
    // A Beast parser takes one message, so each request needs a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(ctx_.options.maxBodyBytes);
    // The limit covers the wait for the first byte too, so an idle kept-alive connection closes
    // after 30 seconds.
    beast::get_lowest_layer(stream_).expires_after(kRequestReadLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The peer has left or reset the connection, so there is nobody to answer; a timeout is
    // likewise closed without an answer.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return close();
    if (ec == beast::error::timeout) return close();
    if (ec == http::error::body_limit) {
      logLine(fmt::format("request from {} refused: body over {} bytes", remote_, ctx_.options.maxBodyBytes));
      // Not kept alive: the rest of the body is still unread and would be parsed as the next
      // request.
      return reply(jsonError(413, "body_too_large",
                             fmt::format("the body is larger than {} bytes", ctx_.options.maxBodyBytes)),
                   false);
    }
    if (ec) {
      logLine("malformed request from " + remote_ + ": " + ec.message());
      return reply(jsonError(400, "bad_request", "malformed HTTP request: " + ec.message()), false);
    }
    request_ = parser_->release();
    keepAlive_ = request_.keep_alive();
    const HttpRequest req = toHttpRequest(request_, remote_);
    const std::string path = req.path();
    method_ = req.method;
    path_ = path;

    // The stream moves to the tunnel session, so this object must not use it afterwards. The read
    // limit is lifted first, as it would otherwise carry over to a long-lived tunnel. Without an
    // app, as when only a plain handler is served, this path and the webhook paths go to that
    // handler.
    if (ctx_.app != nullptr && path == "/v1/tunnel/connect" && beast::websocket::is_upgrade(request_)) {
      beast::get_lowest_layer(stream_).expires_never();
      return startTunnelSession(std::move(stream_), std::move(request_), remote_, ctx_);
    }
    if (ctx_.app != nullptr && Entrance::owns(path)) return forwardWebhook(req);

    // The handler may block, so it runs on the pool with its own copy of the request. The answer
    // is posted back because the stream may be used only from its executor. No read is pending
    // meanwhile, so requests on one connection are answered in order.
    asio::post(*ctx_.workers, [self = this->shared_from_this(), req] {
      HttpResponse res = self->ctx_.plain(req);
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->reply(std::move(res), self->keepAlive_); });
    });
  }

  void forwardWebhook(const HttpRequest& req) {
    std::string host = req.header("host");
    if (host.empty()) host = "localhost";
    auto outcome = ctx_.app->entrance.accept(req, (tls_ ? "https://" : "http://") + host);
    if (auto* immediate = std::get_if<HttpResponse>(&outcome)) return reply(std::move(*immediate), keepAlive_);

    Forward fwd = std::move(std::get<Forward>(outcome));
    // From here the timer below bounds the wait instead of the stream's own limit; reply sets that
    // again for the write.
    beast::get_lowest_layer(stream_).expires_never();
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), ctx_.options.deliveryTimeout);
    TunnelHub& hub = ctx_.app->hub;
    const std::string deliveryID = fwd.deliveryID;
    const auto limit = ctx_.options.deliveryTimeout;
    // Holds the delivery's ID rather than the session. An error code means the timer was cancelled
    // because a result came first; otherwise the hub gets a timed-out result for this ID.
    timer->async_wait([&hub, deliveryID, limit](beast::error_code ec) {
      if (ec) return;
      DeliveryResult late;
      late.timedOut = true;
      late.error = fmt::format("the daemon did not answer within {}s", limit.count());
      hub.cancel(deliveryID, std::move(late));
    });
    // The callback keeps both the session and the timer alive until there is a result. It does no
    // work on the calling thread but posts to the stream's executor, where the timer is cancelled
    // and the answer is recorded and written.
    hub.send(fwd.link, deliveryID, std::move(fwd.frame),
             [self = this->shared_from_this(), timer, event = std::move(fwd.event)](DeliveryResult result) {
               asio::post(self->stream_.get_executor(), [self, timer, event, result = std::move(result)] {
                 timer->cancel();
                 self->reply(self->ctx_.app->entrance.finish(event, result), self->keepAlive_);
               });
             });
  }

  void reply(HttpResponse res, bool keepAlive) {
    auto out = makeHttpAnswer(res.status, res.headers, std::move(res.body), keepAlive);
    // path_ is empty when no request could be parsed; onRead has logged that case itself.
    if (!path_.empty()) logLine(fmt::format("{} {} {} from {}", method_, path_, res.status, remote_));
    beast::get_lowest_layer(stream_).expires_after(kRequestReadLimit);
    // The callback holds `out` because async_write needs the message to stay in place until the
    // write is done.
    http::async_write(stream_, *out, [self = this->shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keepAlive) return self->lingerClose();
      // Cleared so that a malformed next request on this connection is not logged under the old
      // path.
      self->path_.clear();
      self->readRequest();
    });
  }

  // Stops sending but reads what the peer still sends for a moment, so that
  // closing over unread bytes does not reset the connection before the
  // answer (a 413, say) has reached the peer.
  void lingerClose() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      close();
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Set once and not renewed by drain, so a peer that keeps sending is still cut off after 2
      // seconds.
      stream_.expires_after(kLinger);
      drain();
    }
  }

  void drain() {
    // The bytes are thrown away. The loop ends with an error, which is also how the end of the
    // peer's data and the time limit arrive.
    stream_.async_read_some(asio::buffer(drainBuffer_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    // The peer may already be gone, and a failed shutdown changes nothing about the close that
    // follows.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Stream stream_;
  std::string remote_;
  ServerContext& ctx_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  bool keepAlive_ = false;
  std::array<char, 16 * 1024> drainBuffer_{};
  std::string method_, path_;  // for the log; the query is left out, it may carry secrets
};

// Accepts connections one after another and starts a session for each. The pending accept keeps
// the object alive.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, ServerContext& ctx, ssl::context* tls)
      : ioc_(ioc), acceptor_(std::move(acceptor)), ctx_(ctx), tls_(tls) {}

  void accept() {
    // Each connection gets its own strand, which becomes its stream's executor, so the callbacks
    // of one session do not run at the same time.
    acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // stop closes the acceptor, which ends the loop here. Another error costs just that one
      // connection, and accepting goes on.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->startSession(std::move(s));
      self->accept();
    });
  }

  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void startSession(tcp::socket socket) {
    beast::error_code ec;
    // The peer can disconnect before this call; the error code form avoids an exception, and the
    // log then says "unknown".
    auto peer = socket.remote_endpoint(ec);
    std::string remote = ec ? "unknown" : peer.address().to_string();
    if (tls_ != nullptr) {
      std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), remote, ctx_, true)->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), remote, ctx_, false)->start();
    }
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  ServerContext& ctx_;
  ssl::context* tls_;
};

// Leaves TLS 1.2 and later. The chain file starts with the server's own certificate, followed by
// any intermediate ones.
Result<std::unique_ptr<ssl::context>> makeTlsContext(const ServerOptions& o) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  tls->use_certificate_chain_file(o.tlsCertFile, ec);
  if (ec) return fail("load TLS certificate " + o.tlsCertFile + ": " + ec.message());
  tls->use_private_key_file(o.tlsKeyFile, ssl::context::pem, ec);
  if (ec) return fail("load TLS key " + o.tlsKeyFile + ": " + ec.message());
  return tls;
}

}  // namespace

}  // namespace detail

// Runs the server on the calling thread and returns after SIGINT or SIGTERM. Setup errors are
// returned before onListening is called, so that call means the port is open.
Result<void> serve(const ServerOptions& options, RelayApp* app, PlainHandler plain,
                   const std::function<void(unsigned short)>& onListening) {
  using namespace detail;
  std::unique_ptr<ssl::context> tls;
  if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
    if (options.tlsCertFile.empty() || options.tlsKeyFile.empty()) return fail("--tls-cert and --tls-key go together");
    auto made = makeTlsContext(options);
    if (!made) return fail(made.error());
    tls = std::move(*made);
  }

  asio::io_context ioc;
  asio::thread_pool workers(2);
  ServerContext ctx{options, app, std::move(plain), &workers};

  beast::error_code ec;
  // Takes a numeric address; no name is looked up here.
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return fail("listen address " + goQuote(options.host) + ": " + ec.message());
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint where(address, options.port);
  acceptor.open(where.protocol(), ec);
  // Each step runs only while `ec` is clear, so the message names the first failure. reuse_address
  // lets a restarted relay bind although old connections still linger in the system.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {}:{}: {}", options.host, options.port, ec.message()));
  // Asked of the socket because port 0 lets the system choose, and read before the acceptor moves
  // into the listener.
  const unsigned short port = acceptor.local_endpoint().port();

  auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), ctx, tls.get());
  listener->accept();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    logLine("shutting down");
    listener->stop();
    // Makes run return without waiting for open connections; callbacks still pending do not run
    // any more.
    ioc.stop();
  });

  onListening(port);
  ioc.run();
  // Must come while `ioc` exists: a worker finishing its request still posts the answer to it,
  // though the stopped context no longer runs it.
  workers.join();
  // Deliveries still waiting for their answer hold their HTTP connection
  // and time limit, which belong to `ioc`: they go before it does.
  if (app != nullptr) app->hub.abandonAll();
  return {};
}

}  // namespace zv::relay
