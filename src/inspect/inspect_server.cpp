#include "inspect/inspect_server.h"

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "asio/http_answer.h"
#include "asio/stop_requests_on_loop.h"
#include "base/json.h"
#include "base/on_demand_workers.h"
#include "base/platform/platform.h"
#include "inspect/event_log.h"
#include "inspect/gathered_events.h"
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
// Live rows may reach the page this much later than they happen.
constexpr auto kEventGathering = std::chrono::milliseconds(5);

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
class HttpSession;

// A live event as a delivery thread hands it over: a pending or settled
// delivery, or a new row's summary already in JSON.
using LiveEvent = std::variant<PendingDelivery, SettledDelivery, std::string>;

struct InspectServer::Impl {
  DeliverySource& source;
  ServerOptions options;
  // Before the I/O context: sessions still queued in it leave these when it
  // is destroyed.
  // Streams in the order they opened: the oldest gives way to a new one.
  std::list<std::weak_ptr<StreamSession>> streams;
  // Request connections waiting for a request, longest waiting first: the
  // ones that give way when the cap is reached.
  std::list<std::weak_ptr<HttpSession>> waiting;
  std::size_t connections = 0;  // request connections, on the I/O thread only
  asio::io_context ioc{1};
  // Replays take as long as a delivery: off the I/O thread, on threads
  // started for them (two side by side at most). Reads of the store are
  // short and stay on the I/O thread.
  OnDemandWorkers workers{2};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer heartbeat{ioc};
  asio::steady_timer secretCheck{ioc};
  std::optional<InspectApi> api;
  EventLog events;
  // Pending and settled rows are made into JSON here, off the delivery
  // threads; a new row comes already made by the history's writer.
  GatheredEvents<LiveEvent> gathered{ioc, kEventGathering, [this](LiveEvent e) { publishLive(std::move(e)); }};
  std::unique_ptr<Subscription> subscription;
  std::unique_ptr<Subscription> pendingWatch;
  // The loop runs for as long as the page does: it watches for Ctrl+C and
  // termination requests too, in place of a thread that would only wait.
  std::optional<StopRequestsOnLoop> stopRequests;
  std::thread thread;
  unsigned short port = 0;

  Impl(DeliverySource& s, ServerOptions o) : source(s), options(std::move(o)) {}

  void accept();
  void admit(tcp::socket socket);
  void broadcast(const std::string& text);
  void publish(std::string type, std::string data) { broadcast(formatEvent(events.append(std::move(type), std::move(data)))); }
  void publishLive(LiveEvent e) {
    if (auto* p = std::get_if<PendingDelivery>(&e)) return publish("pending", toJSON(pendingJSON(*p)));
    if (auto* s = std::get_if<SettledDelivery>(&e)) return publish("settled", toJSON(settledJSON(*s)));
    publish("delivery", std::move(std::get<std::string>(e)));
  }
  void beat();
  void rereadSecret();
  void addStream(const std::shared_ptr<StreamSession>& s);
};

// A connection that asked for /api/events: events are written as they come,
// and a client that cannot keep up is dropped (it resumes with Last-Event-ID).
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  explicit StreamSession(beast::tcp_stream stream) : stream_(std::move(stream)) {}

  void start(std::string opening) {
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
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  bool closed() const { return closed_; }

 private:
  void writeNext() {
    // The keep-alive comments make a dead browser's write fail here in time.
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
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::array<char, 512> scratch_{};
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, InspectServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~HttpSession() {
    stopWaiting();
    uncount();
  }

  // The first request: its headers within the header time-out of the connection.
  void start() {
    startWaiting();
    readHeader();
  }

  // Closes a connection that waits for a request, to make room at once.
  void evict() {
    uncount();
    close();
  }

 private:
  void startWaiting() {
    stopWaiting();
    server_.waiting.push_back(weak_from_this());
    waitingAt_ = std::prev(server_.waiting.end());
    isWaiting_ = true;
  }
  void stopWaiting() {
    if (!isWaiting_) return;
    server_.waiting.erase(waitingAt_);
    isWaiting_ = false;
  }

  // A kept-alive connection may stay quiet for the idle time-out; once a
  // byte of its next request comes, the headers have the header time-out.
  void awaitNextRequest() {
    startWaiting();
    if (buffer_.size() > 0) return readHeader();
    stream_.expires_after(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    stream_.expires_after(server_.options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->onRead(ec);
      self->stopWaiting();
      self->stream_.expires_after(self->server_.options.requestTimeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec2, std::size_t) { self->onRead(ec2); });
    });
  }

  void onRead(beast::error_code ec) {
    stopWaiting();
    if (ec == http::error::body_limit) return reply(errorResponse(413, "request body too large"), false);
    if (ec == http::error::header_limit) return reply(errorResponse(431, "request headers too large"), false);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) return close();
    if (ec == asio::error::connection_reset || ec == asio::error::operation_aborted) return close();
    if (ec) return reply(errorResponse(400, "malformed request"), false);

    auto req = parser_->release();
    ApiRequest in{std::string(req.method_string()), std::string(req.target()), field(req, "Host"),
                  field(req, "Origin"), field(req, "Authorization"), field(req, "Cookie"), std::move(req.body())};
    const bool keepAlive = req.keep_alive();
    auto outcome = server_.api->handle(in);
    if (auto* res = std::get_if<ApiResponse>(&outcome)) return reply(std::move(*res), keepAlive);
    if (auto* open = std::get_if<OpenEventStream>(&outcome)) return openStream(open->head, field(req, "Last-Event-ID"));
    auto run = std::get<DeferredResponse>(std::move(outcome)).run;
    stream_.expires_never();
    // The session goes back to its own thread with the answer: the worker
    // keeps no reference, so the session never ends (and touches the
    // server's counts) on a worker.
    server_.workers.post([self = shared_from_this(), run = std::move(run), keepAlive]() mutable {
      ApiResponse res = run();
      auto home = self->stream_.get_executor();
      asio::post(home, [self = std::move(self), keepAlive, res = std::move(res)]() mutable {
        self->reply(std::move(res), keepAlive);
      });
    });
  }

  void reply(ApiResponse res, bool keepAlive) {
    auto out = makeHttpAnswer(res.status, res.headers, std::move(res.body), keepAlive);
    stream_.expires_after(server_.options.requestTimeout);
    http::async_write(stream_, *out, [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->awaitNextRequest();
    });
  }

  void openStream(const ApiResponse& head, const std::optional<std::string>& lastEventId) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += streamOpening(server_.events, lastEventId);
    // From here the connection counts as a stream, not as a request.
    uncount();
    auto session = std::make_shared<StreamSession>(std::move(stream_));
    server_.addStream(session);
    session->start(std::move(text));
  }

  void uncount() {
    if (!counted_) return;
    counted_ = false;
    server_.connections--;
  }

  void close() {
    stopWaiting();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  InspectServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool counted_ = true;
  bool isWaiting_ = false;
  std::list<std::weak_ptr<HttpSession>>::iterator waitingAt_;
};

void InspectServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void InspectServer::Impl::admit(tcp::socket socket) {
  // At the cap, the connection that has waited longest for a request gives
  // way: whoever opens many idle or slow connections cannot keep the
  // owner's page out, only push the oldest of their own out.
  while (connections >= options.maxConnections && !waiting.empty()) {
    auto oldest = waiting.front().lock();
    if (!oldest) {
      waiting.pop_front();
      continue;
    }
    oldest->evict();  // leaves the list itself
  }
  if (connections >= options.maxConnections) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  connections++;
  // Answers and events are small writes the page waits for: no Nagle delay.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(std::move(socket), *this)->start();
}

void InspectServer::Impl::addStream(const std::shared_ptr<StreamSession>& s) {
  streams.remove_if([](const std::weak_ptr<StreamSession>& w) {
    auto p = w.lock();
    return !p || p->closed();
  });
  while (streams.size() >= options.maxStreams) {
    if (auto oldest = streams.front().lock()) oldest->close();
    streams.pop_front();
  }
  streams.push_back(s);
}

void InspectServer::Impl::broadcast(const std::string& text) {
  std::vector<std::shared_ptr<StreamSession>> live;
  for (auto it = streams.begin(); it != streams.end();) {
    auto s = it->lock();
    if (!s || s->closed()) {
      it = streams.erase(it);
    } else {
      live.push_back(std::move(s));
      ++it;
    }
  }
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

void InspectServer::Impl::rereadSecret() {
  secretCheck.expires_after(std::chrono::seconds(2));
  secretCheck.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (auto text = platform::readFile(options.secretFile)) {
      std::string s(*text);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.size() == 64 && s != api->guard().secret) api->setSecret(std::move(s));
    }
    rereadSecret();
  });
}

InspectServer::InspectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InspectServer::~InspectServer() {
  impl_->subscription.reset();
  impl_->pendingWatch.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->stopRequests.reset();  // the requests' own watcher takes over again
  impl_->workers.stop();
}

Result<std::unique_ptr<InspectServer>> InspectServer::start(DeliverySource& source, ServerOptions options) {
  if (options.secret.empty()) options.secret = newRunToken();
  auto impl = std::make_unique<Impl>(source, std::move(options));
  auto& o = impl->options;

  beast::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return fail("inspector address " + o.host + ": not an IP address");
  const int tries = o.exactPort || o.port == 0 ? 1 : kPortsToTry;
  for (int i = 0; i < tries; ++i) {
    const auto port = static_cast<unsigned short>(o.port + i);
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
    if (port == 65535) break;
  }
  if (ec) return fail(fmt::format("inspector: cannot listen on {}:{}: {}", hostForUrl(o.host), o.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();

  GuardConfig guard{impl->port, o.secret, {}};
  if (!isLoopbackHost(o.host) && !address.is_unspecified()) guard.extraHosts.push_back(hostForUrl(o.host));
  Impl* raw = impl.get();
  impl->api.emplace(source, std::move(guard), o.status, [raw] {
    // Rows recorded before the clearing must not come back after it.
    raw->gathered.publishGathered();
    raw->publish("cleared", "{}");
  });
  impl->subscription = source.subscribe(
      [raw](const DeliveryRecord& record) { raw->gathered.push(toJSON(summaryJSON(record))); });
  if (o.status != nullptr) {
    impl->pendingWatch = o.status->watchPending([raw](const PendingChange& change) {
      raw->gathered.push(std::visit([](const auto& c) { return LiveEvent(c); }, change));
    });
  }
  impl->accept();
  impl->beat();
  if (!impl->options.secretFile.empty()) impl->rereadSecret();
  impl->stopRequests.emplace(impl->ioc);
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<InspectServer>(new InspectServer(std::move(impl)));
}

unsigned short InspectServer::port() const { return impl_->port; }
std::string InspectServer::address() const { return hostForUrl(impl_->options.host) + ":" + std::to_string(impl_->port); }
std::string InspectServer::url() const { return "http://" + address() + "/"; }
const std::string& InspectServer::secret() const { return impl_->options.secret; }

}  // namespace zv::inspect
