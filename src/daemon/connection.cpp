// One tunnel connection on Boost.Beast: everything runs on one io_context
// driven by the calling thread. Answers from other threads (deliveries,
// pings) reach the socket through the connection's outbox, which writes one
// whole message at a time.
#include "daemon/connection.h"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/platform.h"
#include "daemon/delivery.h"
#include "daemon/forwarder.h"
#include "daemon/message_sender.h"
#include "daemon/ping.h"
#include "daemon/tls_trust.h"
#include "daemon/protocol.h"
#include "daemon/proxy_env.h"
#include "daemon/signing.h"
#include "daemon/sysinfo.h"

namespace zv::daemon {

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

// The dial limit covers connect, proxy, TLS and upgrade together. From then on limits run on the
// session's own timers: 10 seconds for the auth reply, then 70 seconds of silence, renewed by each
// message or pong. With a heartbeat every 30 seconds, pings go out at about 30 and 60, so one lost
// pong does not end a quiet connection.
constexpr auto kDialLimit = std::chrono::seconds(45);
constexpr auto kAuthReplyLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(70);
constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
constexpr auto kPingWriteLimit = std::chrono::seconds(10);
// Reported for sends on a closed outbox and for operations that fail because this side cancelled
// or shut down, in place of the system's own error text.
constexpr const char* kClosedText = "use of closed network connection";

// Touches one ASCII letter without using the locale, so "Connection refused" can follow a step
// name as "connection refused". Empty text comes back empty.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// An unknown code gives empty text, which readError() takes as a sign to leave out the
// parentheses.
std::string closeCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// A message or a ping frame waiting for the writer, with whom to tell.
struct OutItem {
  std::string data;
  // When set, the writer sends an empty ping and ignores `data`.
  bool pingFrame = false;
  // Called once per item: by finishWrite() after the write, by close() if it was still queued, or
  // by enqueue() on the caller's thread if the outbox was already closed.
  std::function<void(Result<void>)> done;
};

// The connection's single writer, shared with delivery and ping tasks that
// may outlive the connection: once closed, every send fails at once.
class Outbox : public MessageSender {
 public:
  // Blocking send for other threads: waits until the message is written.
  // On the connection's own thread it cannot wait, so it only queues.
  Result<void> send(std::string framed) override {
    // The writer runs on this thread, so waiting for the future here would block the very write it
    // waits for. Success then means only that the message was accepted; a later write error is
    // dropped.
    if (std::this_thread::get_id() == ioThread_) {
      enqueue({std::move(framed), false, [](Result<void>) {}});
      return {};
    }
    // std::function needs a copyable target and a promise can only be moved, hence the shared
    // pointer. close() completes queued items too, so a waiting thread is released when the
    // connection ends.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    enqueue({std::move(framed), false, [promise](Result<void> r) { promise->set_value(std::move(r)); }});
    return future.get();
  }

  void sendAsync(std::string framed, std::function<void(Result<void>)> done) override {
    enqueue({std::move(framed), false, std::move(done)});
  }

  void enqueue(OutItem item) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      // The callback runs without the lock because it may enqueue again, as the heartbeat's does,
      // and the mutex is not recursive.
      lock.unlock();
      item.done(fail(kClosedText));
      return;
    }
    queue_.push_back(std::move(item));
    // Called under the lock so that close() cannot return while another thread is still using the
    // session behind `wake_`. This requires that `wake_` only posts and never takes the lock
    // itself.
    if (wake_) wake_();
  }

  // Called on the io thread by the writer.
  std::optional<OutItem> next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    OutItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  // Must run on the io thread, since it records the calling thread as the one on which send() may
  // not wait.
  void open(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    ioThread_ = std::this_thread::get_id();
  }

  void close() {
    // The queue is swapped out under the lock and its callbacks run after release, so they may
    // call enqueue() and get an immediate failure. A second call finds nothing left and does no
    // harm.
    std::deque<OutItem> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake_ = nullptr;
      left.swap(queue_);
    }
    for (auto& item : left) item.done(fail(kClosedText));
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<OutItem> queue_;
  std::function<void()> wake_;
  // Atomic because send() reads it without taking the mutex.
  std::atomic<std::thread::id> ioThread_{};
};

// Deliveries outlive the connection that brought them: one forwarder serves
// the whole process.
LocalForwarder& sharedForwarder() {
  // Built on the first call; the language makes that initialisation safe between threads.
  static LocalForwarder forwarder;
  return forwarder;
}

// Pings are answered off the read loop: collecting host information may
// block briefly. One worker serves every connection of the process.
net::thread_pool& pingWorker() {
  // With a single thread, pings are handled one after another in the order they were posted.
  static net::thread_pool pool(1);
  return pool;
}

struct Target {
  bool secure = false;
  std::string host;      // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;  // path and query
};

Result<Target> parseTunnelURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("malformed ws or wss URL");
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return fail("bad scheme");
  }
  // The resolver and the certificate check want a bare IPv6 address, while the Host header keeps
  // its brackets.
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                          : std::string(u->encoded_host());
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

// Drives one connection over a plain or TLS websocket stream. Apart from the outbox, its state is
// touched only on the io thread, so the flags need no lock. Handlers and coroutines hold a bare
// `this`, so the session must live until the io_context has drained, which runSession() sees to.
template <class WS>
class Session {
 public:
  Session(net::io_context& ioc, WS& ws, const Target& target, Credentials& creds, const std::string& localTarget,
          const std::string& name, const Config& cfg, Emitter& emitter)
      : ioc_(ioc),
        ws_(ws),
        target_(target),
        creds_(creds),
        localTarget_(localTarget),
        name_(name),
        cfg_(cfg),
        emitter_(emitter),
        deadline_(ioc),
        heartbeat_(ioc),
        pingDeadline_(ioc),
        outbox_(std::make_shared<Outbox>()) {}

  // Dials, then serves until something fails. There is no successful end: serve() returns only
  // errors, each wrapped or worded by the step it came from.
  awaitable<Result<void>> run() {
    if (auto dialed = co_await dial(); !dialed) co_return failWrap("websocket dial", dialed.error());
    established_ = true;
    // A stop that came during the dial was only noted by cancel(). Closing now makes the auth
    // write in serve() fail, and readError() reports the cancellation.
    if (cancelled_) closeSocket();
    co_return co_await serve();
  }

  // From the cancellation watcher, on the io thread.
  void cancel() {
    cancelled_ = true;
    // Closing the socket is what ends serve(): the pending read fails, and `cancelled_`, set
    // beforehand, decides the error text.
    if (established_) closeSocket();
  }

  void shutdown() {
    // Set before the cancels below, because the handlers they wake check this flag to stop instead
    // of waiting again. The function may be called twice; runSession() does so.
    finished_ = true;
    outbox_->close();
    deadline_.cancel();
    heartbeat_.cancel();
    pingDeadline_.cancel();
    closeSocket();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  void closeSocket() {
    // Errors are ignored because the socket may already be closed or never have been connected.
    // Pending reads and writes then complete with an error.
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // ---- dialling ----

  awaitable<Result<void>> dial() {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    // The expiry is one point in time shared by the stream operations that follow, not a fresh
    // allowance for each. It surfaces as beast::error::timeout, which dialError() words as "i/o
    // timeout".
    tcpStream.expires_after(kDialLimit);
    beast::error_code ec;

    // With a proxy only the TCP connection goes elsewhere; TLS and the upgrade request still name
    // the target.
    auto proxy = proxyFor(target_.host, target_.port, target_.secure);
    std::string connectHost = proxy ? proxy->host : target_.host;
    std::string connectPort = proxy ? proxy->port : target_.port;
    tcp::resolver resolver(ioc_);
    auto endpoints = co_await resolver.async_resolve(connectHost, connectPort, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(fmt::format("dial tcp: lookup {}: {}", connectHost, lowerFirst(ec.message())));
    co_await tcpStream.async_connect(endpoints, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(dialError("dial tcp " + connectHost + ":" + connectPort + ": connect", ec));

    if (proxy) {
      // Must come before TLS: the CONNECT exchange is in the clear with the proxy, and the
      // handshake then runs through the tunnel with the target itself.
      if (auto tunnel = co_await proxyConnect(*proxy); !tunnel) co_return tunnel;
    }
    // A plain stream has no TLS layer to configure, so this branch must not even be compiled for
    // it.
    if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      beast::error_code parseEc;
      // Used only to tell names from addresses: a parse error means `host` is a name. The TLS
      // server name extension carries host names, not IP literals.
      net::ip::make_address(target_.host, parseEc);
      if (parseEc && !SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str())) {
        co_return fail("tls: cannot set server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      // The certificate is matched against the target's host, even when the connection goes
      // through a proxy.
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      co_await tls.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
      if (ec) co_return fail(dialError("tls", ec));
    }

    // Turns off the websocket layer's handshake and idle timeouts and its automatic pings. The
    // stream expiry covers the dial, and the session's own timers take over afterwards.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    std::string hostName = platform::hostName();
    ws_.set_option(websocket::stream_base::decorator([this, hostName](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set("X-Daemon-Name", name_);
      req.set("X-Daemon-Hostname", hostName);
      req.set("X-Daemon-OS", std::string(platform::osName()) + "/" + std::string(platform::archName()));
      req.set("X-Daemon-Version", cfg_.Version);
    }));
    co_await ws_.async_handshake(target_.hostHeader, target_.resource, redirect_error(use_awaitable, ec));
    // The server answered, but not with a switch to websocket, so this gets its own text rather
    // than a transport error.
    if (ec == websocket::error::upgrade_declined) co_return fail("websocket: bad handshake");
    if (ec) co_return fail(dialError("websocket handshake", ec));
    // Without this the 45 second dial expiry would stay armed and cut off reads and writes of the
    // established connection.
    tcpStream.expires_never();
    co_return Result<void>{};
  }

  static std::string dialError(const std::string& step, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return step + ": i/o timeout";
    return step + ": " + lowerFirst(ec.message());
  }

  // HTTP CONNECT through a proxy, leaving a raw tunnel to the target.
  awaitable<Result<void>> proxyConnect(const ProxyTarget& proxy) {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    // The stored host has neither port nor brackets, so a colon in it means IPv6: "::1" and "443"
    // become "[::1]:443".
    std::string authority = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]:" + target_.port
                                                                         : target_.host + ":" + target_.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.userInfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64Encode(proxy.userInfo));
    beast::error_code ec;
    co_await http::async_write(tcpStream, req, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(dialError("proxy", ec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(tcpStream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(dialError("proxy", ec));
    if (parser.get().result_int() != 200) {
      co_return fail(fmt::format("proxy: unexpected status {}", parser.get().result_int()));
    }
    // The buffer is dropped on return, so bytes read past the header would be missing from the
    // stream that TLS or the upgrade reads next. Failing here is clearer than a broken handshake
    // later.
    if (buffer.size() != 0) co_return fail("proxy: unexpected data after CONNECT answer");
    co_return Result<void>{};
  }

  // ---- deadlines ----

  void armDeadline(std::chrono::seconds d) { deadline_.expires_after(d); }

  // Re-arming the timer cancels the wait in progress, so waking up does not by itself mean a
  // timeout. If the timer is set for 10 seconds and re-armed for 70 after 3, the wait ends at 3,
  // the expiry now lies at 73, and the loop waits again.
  awaitable<void> watchDeadline() {
    for (;;) {
      beast::error_code ec;
      co_await deadline_.async_wait(redirect_error(use_awaitable, ec));
      if (finished_) co_return;
      if (deadline_.expiry() <= std::chrono::steady_clock::now()) {
        // Set before the socket is closed, so that the read or write this breaks is reported as a
        // timeout.
        timedOut_ = true;
        closeSocket();
        co_return;
      }
    }
  }

  std::string readError(const beast::error_code& ec) {
    // A close frame from the peer is the most exact reason, so it comes first, for example
    // "websocket: close 1001 (going away): bye". The flags come next because a socket closed on
    // this side yields only a generic error.
    if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
      std::string codeText = closeCodeText(static_cast<int>(reason.code));
      if (!codeText.empty()) text += " (" + codeText + ")";
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return text;
    }
    if (timedOut_) return "i/o timeout";
    if (cancelled_) return kClosedText;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return lowerFirst(ec.message());
  }

  awaitable<Result<std::string>> readMessage(beast::flat_buffer& buffer) {
    beast::error_code ec;
    // The buffer is reused between messages, and without clearing, the new message would be
    // appended to the previous one.
    buffer.clear();
    co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(readError(ec));
    co_return beast::buffers_to_string(buffer.data());
  }

  // ---- writing ----

  void wakeWriter() {
    // Posting is essential. The outbox calls this with its mutex held, perhaps on another thread;
    // running writeNext() directly would lock that mutex again in next() and touch session state
    // off the io thread.
    net::post(ioc_, [this] { writeNext(); });
  }

  void writeNext() {
    // The stream allows one message write at a time. Extra wake-ups end here, and nothing is lost
    // because finishWrite() calls back for the next item.
    if (writing_ || finished_) return;
    auto item = outbox_->next();
    if (!item) return;
    writing_ = true;
    // Kept in a member because the write only refers to the bytes; they must stay in place until
    // its handler runs.
    current_ = std::move(*item);
    if (current_.pingFrame) {
      pingDeadline_.expires_after(kPingWriteLimit);
      // If the ping is written in time, its handler cancels this wait, which then arrives with an
      // error and does nothing. Otherwise closing the socket makes the ping fail, and
      // finishWrite() reports the timeout.
      pingDeadline_.async_wait([this](beast::error_code ec) {
        if (!ec && !finished_) {
          timedOut_ = true;
          closeSocket();
        }
      });
      ws_.async_ping({}, [this](beast::error_code ec) {
        pingDeadline_.cancel();
        finishWrite(ec);
      });
    } else {
      ws_.text(true);
      ws_.async_write(net::buffer(current_.data), [this](beast::error_code ec, std::size_t) { finishWrite(ec); });
    }
  }

  void finishWrite(const beast::error_code& ec) {
    writing_ = false;
    // Moved out with `writing_` already cleared, so the writer is free again before the callback
    // runs. Anything the callback enqueues can be picked up by the writeNext() below.
    OutItem done = std::move(current_);
    if (ec) {
      done.done(fail(timedOut_ ? "i/o timeout" : cancelled_ || finished_ ? kClosedText : lowerFirst(ec.message())));
    } else {
      done.done({});
    }
    writeNext();
  }

  // ---- serving ----

  awaitable<Result<void>> serve() {
    // Opened here because this coroutine runs on the io thread, whose id the outbox records.
    outbox_->open([this] { wakeWriter(); });
    beast::flat_buffer buffer;

    authMessage auth;
    auth.Token = creds_.AccessToken;
    auth.DaemonID = creds_.DaemonID;
    auth.SystemInfo = CollectSystemInfo();
    beast::error_code ec;
    std::string authText = frameMessage(authMessageJSON(auth));
    ws_.text(true);
    // Written straight to the stream, past the outbox. That cannot collide with the writer,
    // because the heartbeat and the message handlers that use the outbox start only after
    // authentication.
    co_await ws_.async_write(net::buffer(authText), redirect_error(use_awaitable, ec));
    if (ec) co_return failWrap("send auth", Error(readError(ec)));

    // Must be armed before the watcher starts: a timer never set counts as expired, and the
    // watcher would close the socket at once.
    armDeadline(kAuthReplyLimit);
    net::co_spawn(ioc_, watchDeadline(), net::detached);
    auto reply = co_await readMessage(buffer);
    if (!reply) co_return failWrap("auth response", reply.error());
    auto type = parseBaseMessage(*reply);
    if (!type) co_return failWrap("parse auth response", type.error());
    if (type->Type == "error") {
      // An error message that cannot be parsed still rejects the login, only with empty code and
      // text.
      auto e = parseErrorMessage(*reply).value_or(errorMessage{});
      co_return fail(fmt::format("auth rejected: {} - {}", e.Code, e.Message));
    }
    if (type->Type != "auth_ok") co_return fail("unexpected auth response type: " + type->Type);

    auto ok = parseAuthOKMessage(*reply).value_or(authOKMessage{});
    if (!ok.DaemonID.empty() && ok.DaemonID != creds_.DaemonID) {
      // The server may assign another ID. `creds_` belongs to the caller, so the new ID outlasts
      // this connection even if saving it fails.
      creds_.DaemonID = ok.DaemonID;
      (void)SaveCredentials(creds_);
    }
    Event connected;
    connected.Kind = kinds::connected;
    connected.Name = name_;
    connected.DaemonID = ok.DaemonID;
    if (!ok.SessionKey.empty()) {
      auto key = base64Decode(ok.SessionKey);
      // An undecodable key would silently turn signing off; refuse instead.
      if (!key || key->empty()) co_return fail("auth response: session key is not valid base64");
      sessionKey_ = std::move(*key);
      connected.Secure = sessionKeyFingerprint(sessionKey_);
    }
    emitter_.Emit(connected);

    armDeadline(kIdleLimit);
    // Pongs do not complete a message read, so without this callback a connection carrying only
    // pings would hit the idle limit.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armDeadline(kIdleLimit);
    });
    net::co_spawn(ioc_, heartbeatLoop(), net::detached);

    // The only way out is a failed read. Timeouts, cancellation and failed pings all close the
    // socket and so end up here.
    for (;;) {
      auto msg = co_await readMessage(buffer);
      if (!msg) co_return failWrap("read", msg.error());
      armDeadline(kIdleLimit);
      dispatch(std::move(*msg));
    }
  }

  void dispatch(std::string raw) {
    // Messages that cannot be parsed, or whose type is not handled below, are dropped without
    // ending the connection.
    auto type = parseBaseMessage(raw);
    if (!type) return;
    if (type->Type == "deliver") {
      // The check covers the raw text and comes before the payload is parsed, so a rejected
      // delivery never reaches the forwarder.
      if (!sessionKey_.empty() && !verifyIncomingMessage(raw, sessionKey_)) {
        emitMessage(kinds::security, "rejected message with invalid signature");
        return;
      }
      auto payload = parseDeliverPayload(raw);
      if (!payload) {
        emitMessage(kinds::error, "failed to parse deliver message: " + payload.error().message());
        return;
      }
      handleDeliver(sharedForwarder(), outbox_, localTarget_, cfg_.LocalRules, sessionKey_, std::move(*payload),
                    emitter_);
    } else if (type->Type == "ping") {
      // The task may run after the session is gone, so it owns copies of the message and key and a
      // share of the outbox. The emitter is held by reference and must outlive the task.
      net::post(pingWorker(), [outbox = outbox_, raw = std::move(raw), key = sessionKey_, &em = emitter_] {
        handlePing(*outbox, raw, key, em);
      });
    } else if (type->Type == "error") {
      // After authentication a server error is only reported as an event; the connection stays up.
      auto e = parseErrorMessage(raw).value_or(errorMessage{});
      Event ev;
      ev.Kind = kinds::serverError;
      ev.Path = e.Code;
      ev.Message = e.Message;
      emitter_.Emit(ev);
    }
  }

  void emitMessage(const EventKind& kind, std::string message) {
    Event e;
    e.Kind = kind;
    e.Message = std::move(message);
    emitter_.Emit(e);
  }

  // Waits first, so the first heartbeat goes out 30 seconds after authentication. Each round
  // queues a signed message, then a ping once that message is written.
  awaitable<void> heartbeatLoop() {
    for (;;) {
      heartbeat_.expires_after(kHeartbeatPeriod);
      beast::error_code ec;
      co_await heartbeat_.async_wait(redirect_error(use_awaitable, ec));
      if (ec || finished_ || heartbeatStopped_) co_return;
      keyValueMessage msg = heartbeatMessage();
      if (!signMessage(msg, sessionKey_)) co_return;
      // Capturing `this` is sound because shutdown() empties the outbox while the session still
      // exists, so the callback cannot run later.
      outbox_->enqueue({frameMessage(msg), false, [this](Result<void> r) {
                          if (!r || finished_) {
                            heartbeatStopped_ = true;
                            return;
                          }
                          // The websocket ping draws the pong that renews the idle deadline, even
                          // when the server has nothing to deliver.
                          outbox_->enqueue({"", true, [this](Result<void> pr) {
                                              if (!pr) heartbeatStopped_ = true;
                                            }});
                        }});
    }
  }

  // These references belong to connectAndServe() or its caller and must outlive the session.
  net::io_context& ioc_;
  WS& ws_;
  const Target& target_;
  Credentials& creds_;
  const std::string& localTarget_;
  const std::string& name_;
  const Config& cfg_;
  Emitter& emitter_;
  net::steady_timer deadline_;
  net::steady_timer heartbeat_;
  net::steady_timer pingDeadline_;
  // Shared because delivery and ping tasks may hold it after the session ends; their sends then
  // fail at once.
  std::shared_ptr<Outbox> outbox_;
  // Stays empty when the server sends no key.
  std::string sessionKey_;
  OutItem current_;
  bool writing_ = false;
  bool established_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  bool heartbeatStopped_ = false;
};

template <class WS>
Result<void> runSession(net::io_context& ioc, WS& ws, std::stop_token stop, const Target& target, Credentials& creds,
                        const std::string& localTarget, const std::string& name, const Config& cfg,
                        Emitter& emitter) {
  ws.read_message_max(0);  // incoming messages have no size limit
  Session<WS> session(ioc, ws, target, creds, localTarget, name, cfg, emitter);
  // Kept only if the completion handler below never sets a result.
  Result<void> outcome = fail("connection ended");
  net::co_spawn(ioc, session.run(), [&](std::exception_ptr ex, Result<void> r) {
    // An exception out of the coroutine becomes an ordinary error, so shutdown() still runs and
    // the loop can end.
    if (ex) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        r = fail(std::string("internal error: ") + e.what());
      }
    }
    outcome = std::move(r);
    // Cancels the timers and closes the socket. Without it the deadline watcher and heartbeat
    // would keep the loop running after the session had ended.
    session.shutdown();
  });
  {
    // The callback may run on whichever thread requests the stop, so it only posts. If the stop
    // was requested earlier, it runs right here and the post waits for the loop. Leaving the scope
    // waits for a callback in progress, so nothing is posted afterwards.
    std::stop_callback watcher(stop, [&] { net::post(ioc, [&] { session.cancel(); }); });
    ioc.run();
  }
  // The watcher may have posted after the loop ended; drain what is left.
  session.shutdown();
  // A loop that has run out of work counts as stopped, and run() would return at once without
  // this. The second run lets remaining handlers and coroutines finish while `session` still
  // exists.
  ioc.restart();
  ioc.run();
  return outcome;
}

}  // namespace

Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, Credentials& creds,
                             const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter) {
  auto target = parseTunnelURL(tunnelURL);
  if (!target) return failWrap("websocket dial", target.error());
  try {
    // Declared before the TLS context and the stream, and so destroyed after them, as the stream
    // depends on both.
    net::io_context ioc;
    if (target->secure) {
      ssl::context tls(ssl::context::tls_client);
      if (auto trust = addSystemTrust(tls.native_handle()); !trust) return failWrap("websocket dial", trust.error());
      // Set before the stream is built, because a TLS session takes its verify mode from the
      // context when it is created.
      tls.set_verify_mode(ssl::verify_peer);
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
      return runSession(ioc, ws, stop, *target, creds, localTarget, daemonName, cfg, emitter);
    }
    websocket::stream<beast::tcp_stream> ws(ioc);
    return runSession(ioc, ws, stop, *target, creds, localTarget, daemonName, cfg, emitter);
  } catch (const std::exception& e) {
    return fail(std::string("websocket dial: ") + e.what());
  }
}

}  // namespace zv::daemon
