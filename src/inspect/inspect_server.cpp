/*
 * Serves the inspector over HTTP with one I/O thread and two worker threads. HttpSession reads a
 * request, passes it to InspectApi and either replies, runs a deferred job on a worker, or hands
 * its socket to a StreamSession. The event log, the stream map and the sessions' sockets have no
 * locks, so work from other threads is posted to the I/O context first. New deliveries arrive
 * through the subscription, are appended to the log and are pushed to the open streams.
 */
#include "inspect/inspect_server.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "asio/http_answer.h"
#include "base/json.h"
#include "inspect/event_log.h"
#include "inspect/inspect_api.h"
#include "inspect/random_token.h"
#include "inspect/record_json.h"

namespace zv::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kStreamBacklogBytes = 1024 * 1024;
constexpr auto kStreamWriteTimeout = std::chrono::seconds(30);
constexpr int kPortsToTry = 100;

std::optional<std::string> field(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string bare(host);
  // make_address takes an IPv6 address without brackets, so "[::1]" is reduced to "::1" first. A
  // name other than "localhost" does not parse and counts as not loopback; nothing is looked up.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  beast::error_code ec;
  auto addr = asio::ip::make_address(bare, ec);
  return !ec && addr.is_loopback();
}

class StreamSession;

struct InspectServer::Impl {
  DeliverySource& source;
  ServerOptions options;
  // Before the I/O context: sessions still queued in it count down when it
  // is destroyed.
  std::atomic<std::size_t> connections{0};
  asio::io_context ioc{1};
  asio::thread_pool workers{2};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer heartbeat{ioc};
  std::optional<InspectApi> api;
  EventLog events;
  // Weak pointers, because a session is kept alive by its own pending reads and writes. An owning
  // map would hold closed connections open.
  std::map<const void*, std::weak_ptr<StreamSession>> streams;
  std::unique_ptr<Subscription> subscription;
  std::thread thread;
  unsigned short port = 0;

  Impl(DeliverySource& s, ServerOptions o) : source(s), options(std::move(o)) {}

  void accept();
  void broadcast(const std::string& text);
  // Call on the I/O thread only: it changes the event log and walks the stream map. Logging comes
  // first, as append gives the event the number that is sent.
  void publish(std::string type, std::string data) { broadcast(formatEvent(events.append(std::move(type), std::move(data)))); }
  void beat();
};

// A connection that asked for /api/events: events are written as they come,
// and a client that cannot keep up is dropped (it resumes with Last-Event-ID).
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(beast::tcp_stream stream, InspectServer::Impl& server) : stream_(std::move(stream)), server_(server) {}
  ~StreamSession() { server_.connections--; }

  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object. The read begins before the first write sets its deadline, so
  // waiting for the client to leave has no time limit.
  void start(std::string opening) {
    server_.streams[this] = weak_from_this();
    stream_.expires_never();
    watchClose();
    push(std::move(opening));
  }

  void push(std::string text) {
    if (closed_) return;
    // The count includes the text now being written. A client that reads too slowly passes 1 MiB
    // and is closed, which bounds the memory one stream can take.
    queued_ += text.size();
    if (queued_ > kStreamBacklogBytes) return close();
    queue_.push_back(std::move(text));
    // A size of 1 means no write was running, so one is started. Otherwise the running write's
    // handler continues with the queue; two writes at once would mix their bytes on the socket.
    if (queue_.size() == 1) writeNext();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // close can be reached from the read, the write and push, so closed_ makes later calls do
    // nothing. Erasing here stops broadcasts at once, even while pending handlers still hold the
    // session.
    server_.streams.erase(this);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void writeNext() {
    stream_.expires_after(kStreamWriteTimeout);
    // The buffer refers to the front string without copying it, so that string stays in the queue
    // until the handler runs. Appending to a deque leaves references to its elements valid.
    asio::async_write(stream_, asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->queued_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (self->queue_.empty()) {
        self->stream_.expires_never();
      } else {
        self->writeNext();
      }
    });
  }

  // The client sends nothing more; a read ends when it goes away.
  void watchClose() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watchClose();
    });
  }

  beast::tcp_stream stream_;
  InspectServer::Impl& server_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::array<char, 512> scratch_{};
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, InspectServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~HttpSession() {
    if (!handedOver_) server_.connections--;
  }

  void readRequest() {
    // A Beast parser handles a single message, so every request gets a new one. buffer_ is kept,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    stream_.expires_after(server_.options.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    // After a limit error or a malformed request the rest of the input cannot be read as a new
    // request, so the answer is sent and the connection closed. Timeouts and disconnects close
    // without an answer.
    if (ec == http::error::body_limit) return reply(errorResponse(413, "request body too large"), false);
    if (ec == http::error::header_limit) return reply(errorResponse(431, "request headers too large"), false);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) return close();
    if (ec == asio::error::connection_reset || ec == asio::error::operation_aborted) return close();
    if (ec) return reply(errorResponse(400, "malformed request"), false);

    auto req = parser_->release();
    ApiRequest in{std::string(req.method_string()), std::string(req.target()), field(req, "Host"),
                  field(req, "Origin"), field(req, "X-Zendrova-Token"), std::move(req.body())};
    const bool keepAlive = req.keep_alive();
    auto outcome = server_.api->handle(in);
    if (auto* res = std::get_if<ApiResponse>(&outcome)) return reply(std::move(*res), keepAlive);
    if (auto* open = std::get_if<OpenEventStream>(&outcome)) return openStream(open->head, field(req, "Last-Event-ID"));
    auto run = std::get<DeferredResponse>(std::move(outcome)).run;
    // A replay may take longer than the request timeout, so the deadline is lifted while a worker
    // runs it. The result is posted back because the stream is used from the I/O thread alone.
    stream_.expires_never();
    asio::post(server_.workers, [self = shared_from_this(), run = std::move(run), keepAlive] {
      ApiResponse res = run();
      asio::post(self->stream_.get_executor(),
                 [self, keepAlive, res = std::move(res)]() mutable { self->reply(std::move(res), keepAlive); });
    });
  }

  void reply(ApiResponse res, bool keepAlive) {
    auto out = makeHttpAnswer(res.status, res.headers, std::move(res.body), keepAlive);
    stream_.expires_after(server_.options.requestTimeout);
    // The handler holds out because the write reads from the message until it finishes. The next
    // request is read only after that, so answers leave in the order of the requests.
    http::async_write(stream_, *out, [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->readRequest();
    });
  }

  void openStream(const ApiResponse& head, const std::optional<std::string>& lastEventId) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "Connection: close\r\n\r\n";
    // The missed events are collected and the stream is registered within one handler on the I/O
    // thread, so no event can fall between the two or be sent twice.
    text += streamOpening(server_.events, lastEventId);
    // The connection's place in the count passes to the StreamSession, whose destructor gives it
    // back. Without the flag both destructors would count down for one connection.
    handedOver_ = true;
    auto session = std::make_shared<StreamSession>(std::move(stream_), server_);
    session->start(std::move(text));
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  InspectServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool handedOver_ = false;
};

void InspectServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Open streams count as well as ordinary requests. The count goes up before the session
      // exists, matching the decrement in its destructor.
      if (connections.load() >= options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        connections++;
        // Answers and events are small writes the page waits for: no Nagle delay.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), *this)->readRequest();
      }
    }
    accept();
  });
}

void InspectServer::Impl::broadcast(const std::string& text) {
  // The sessions are collected first because push may close one, and close erases it from streams,
  // which would invalidate the iterator of a loop over the map.
  std::vector<std::shared_ptr<StreamSession>> live;
  for (auto& [key, weak] : streams)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  for (auto& s : live) s->push(text);
}

void InspectServer::Impl::beat() {
  heartbeat.expires_after(options.heartbeat);
  heartbeat.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // A line starting with a colon is a comment in Server-Sent Events, so the page sees no event.
    // It bypasses the log and uses up no number, but a dead connection shows up when the write
    // fails.
    broadcast(": ping\n\n");
    beat();
  });
}

InspectServer::InspectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InspectServer::~InspectServer() {
  // The order matters. Ending the subscription stops new posts from the source; then the I/O
  // thread is stopped and joined, so no handler runs any more. Last, join waits for a replay still
  // running on a worker, which uses the API and the source, before the members are destroyed.
  impl_->subscription.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->workers.stop();
  impl_->workers.join();
}

Result<std::unique_ptr<InspectServer>> InspectServer::start(DeliverySource& source, ServerOptions options) {
  if (options.token.empty()) options.token = newRunToken();
  auto impl = std::make_unique<Impl>(source, std::move(options));
  auto& o = impl->options;

  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return fail("inspector address " + o.host + ": not an IP address");
  // From port 4040 the ports 4040 to 4139 are tried. Port 0 needs one attempt, since the system
  // picks a free port itself.
  const int tries = o.exactPort || o.port == 0 ? 1 : kPortsToTry;
  for (int i = 0; i < tries; ++i) {
    const auto port = static_cast<unsigned short>(o.port + i);
    // A failed bind leaves the acceptor open, and opening it again would fail, so each attempt
    // starts with a new one.
    impl->acceptor = tcp::acceptor(impl->ioc);
    impl->acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) break;
#ifndef _WIN32
    // On Windows this option would let two servers share the port.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    impl->acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // One more step would wrap round to port 0, which means any free port. ec stays set and is
    // reported below.
    if (port == 65535) break;
  }
  if (ec) return fail(fmt::format("inspector: cannot listen on {}:{}: {}", hostForUrl(o.host), o.port, ec.message()));
  // Read back from the socket, as the port may differ from the one asked for. The guard below is
  // built with this actual port.
  impl->port = impl->acceptor.local_endpoint().port();

  GuardConfig guard{impl->port, o.token, {}};
  if (!isLoopbackHost(o.host) && !address.is_unspecified()) guard.extraHosts.push_back(hostForUrl(o.host));
  // The Impl stays at the same address when its unique_ptr moves into the server, so the callbacks
  // can keep this pointer.
  Impl* raw = impl.get();
  impl->api.emplace(source, std::move(guard), [raw] { raw->publish("cleared", "{}"); });
  impl->subscription = source.subscribe([raw](const DeliveryRecord& record) {
    // The JSON is built on the calling thread, while the record reference is known to be valid;
    // the post then carries its own copy to the I/O thread.
    asio::post(raw->ioc, [raw, data = toJSON(summaryJSON(record))]() mutable { raw->publish("delivery", std::move(data)); });
  });
  impl->accept();
  impl->beat();
  // Started last: accept and beat have given the context work by now, and run would return at once
  // without any.
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<InspectServer>(new InspectServer(std::move(impl)));
}

unsigned short InspectServer::port() const { return impl_->port; }
std::string InspectServer::address() const { return hostForUrl(impl_->options.host) + ":" + std::to_string(impl_->port); }
std::string InspectServer::url() const { return "http://" + address() + "/"; }
const std::string& InspectServer::token() const { return impl_->options.token; }

}  // namespace zv::inspect
