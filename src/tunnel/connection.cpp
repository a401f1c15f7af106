// One tunnel connection on Boost.Beast: everything runs on one io_context
// driven by the calling thread. Answers from other threads (deliveries,
// pings) reach the socket through the connection's outbox, which writes one
// whole message at a time.
#include "tunnel/connection.h"

#include <memory>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/platform/platform.h"
#include "tunnel/delivery.h"
#include "wire/incoming_message.h"
#include "tunnel/outbox.h"
#include "tunnel/ping.h"
#include "tunnel/tls_trust.h"
#include "wire/protocol.h"
#include "http/proxy_env.h"
#include "wire/signing.h"
#include "tunnel/sysinfo.h"
#include "tunnel/tunnel_target.h"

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

constexpr const char* kClosedText = kClosedConnectionText;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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

// The answer of a name lookup that runs on a thread of its own, so that
// the dial limit can cut it short: a blocked lookup cannot be cancelled.
struct Lookup {
  std::mutex mu;
  bool done = false;
  std::function<void()> notify;  // cleared once nobody waits any more
  tcp::resolver::results_type results;
  beast::error_code ec;
};

// Everything one connection shares between its steps, all on one thread.
template <class WS>
class Session {
 public:
  Session(net::io_context& ioc, WS& ws, const TunnelTarget& target, api::Credentials& creds,
          const std::string& localTarget, const std::string& name, const Config& cfg, Emitter& emitter,
          TunnelWorkers& workers, const TunnelLimits& limits)
      : ioc_(ioc),
        ws_(ws),
        target_(target),
        creds_(creds),
        localTarget_(localTarget),
        name_(name),
        cfg_(cfg),
        emitter_(emitter),
        workers_(workers),
        limits_(limits),
        deadline_(ioc),
        heartbeat_(ioc),
        writeDeadline_(ioc),
        drained_(ioc),
        outbox_(std::make_shared<Outbox>()) {}

  awaitable<Result<void>> run() {
    if (auto dialed = co_await dial(); !dialed) co_return failWrap("websocket dial", dialed.error());
    established_ = true;
    if (cancelled_) closeSocket();
    co_return co_await serve();
  }

  // From the cancellation watcher, on the io thread.
  void cancel() {
    cancelled_ = true;
    if (established_) closeSocket();
  }

  void shutdown() {
    finished_ = true;
    outbox_->close();
    deadline_.cancel();
    heartbeat_.cancel();
    writeDeadline_.cancel();
    drained_.cancel();
    closeSocket();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  void closeSocket() {
    beast::error_code ignored;
    socket().cancel(ignored);
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // ---- dialling ----

  // The system's name lookup, bounded by the dial limit.
  awaitable<Result<tcp::resolver::results_type>> lookup(const std::string& host, const std::string& port,
                                                        std::chrono::steady_clock::time_point deadline) {
    auto state = std::make_shared<Lookup>();
    auto wake = std::make_shared<net::steady_timer>(ioc_, deadline);
    state->notify = [this, wake] { net::post(ioc_, [wake] { wake->cancel(); }); };
    std::thread([state, host, port] {
      net::io_context own;
      tcp::resolver resolver(own);
      beast::error_code ec;
      auto results = resolver.resolve(host, port, ec);
      std::lock_guard lock(state->mu);
      state->results = std::move(results);
      state->ec = ec;
      state->done = true;
      if (state->notify) state->notify();
    }).detach();
    beast::error_code ignored;
    co_await wake->async_wait(redirect_error(use_awaitable, ignored));
    std::lock_guard lock(state->mu);
    state->notify = nullptr;
    if (!state->done) co_return fail(fmt::format("dial tcp: lookup {}: i/o timeout", host));
    if (state->ec) co_return fail(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(state->ec.message())));
    co_return std::move(state->results);
  }

  awaitable<Result<void>> dial() {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    const auto deadline = std::chrono::steady_clock::now() + limits_.dial;
    beast::error_code ec;

    auto proxy = zv::http::proxyFor(target_.host, target_.port, target_.secure);
    std::string connectHost = proxy ? proxy->host : target_.host;
    std::string connectPort = proxy ? proxy->port : target_.port;
    auto endpoints = co_await lookup(connectHost, connectPort, deadline);
    if (!endpoints) co_return fail(endpoints.error());
    tcpStream.expires_at(deadline);
    co_await tcpStream.async_connect(*endpoints, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(dialError("dial tcp " + connectHost + ":" + connectPort + ": connect", ec));

    if (proxy) {
      if (auto tunnel = co_await proxyConnect(*proxy); !tunnel) co_return tunnel;
    }
    if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      beast::error_code parseEc;
      net::ip::make_address(target_.host, parseEc);
      if (parseEc && !SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str())) {
        co_return fail("tls: cannot set server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      co_await tls.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
      if (ec) co_return fail(dialError("tls", ec));
    }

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
    if (ec == websocket::error::upgrade_declined) co_return fail("websocket: bad handshake");
    if (ec) co_return fail(dialError("websocket handshake", ec));
    tcpStream.expires_never();
    co_return Result<void>{};
  }

  static std::string dialError(const std::string& step, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return step + ": i/o timeout";
    return step + ": " + lowerFirst(ec.message());
  }

  // HTTP CONNECT through a proxy, leaving a raw tunnel to the target.
  awaitable<Result<void>> proxyConnect(const zv::http::ProxyTarget& proxy) {
    auto& tcpStream = beast::get_lowest_layer(ws_);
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
    if (buffer.size() != 0) co_return fail("proxy: unexpected data after CONNECT answer");
    co_return Result<void>{};
  }

  // ---- deadlines ----

  // Moving a timer costs a system call, and this runs for every message:
  // the timer moves only when the deadline comes sooner than it fires, and
  // a timer that fires early is moved on to the deadline then.
  void armDeadline(std::chrono::milliseconds d) {
    auto now = std::chrono::steady_clock::now();
    deadlineAt_ = now + d;
    if (deadline_.expiry() <= now || deadlineAt_ < deadline_.expiry()) deadline_.expires_at(deadlineAt_);
  }

  awaitable<void> watchDeadline() {
    for (;;) {
      beast::error_code ec;
      co_await deadline_.async_wait(redirect_error(use_awaitable, ec));
      if (finished_) co_return;
      auto now = std::chrono::steady_clock::now();
      if (deadlineAt_ <= now) {
        timedOut_ = true;
        closeSocket();
        co_return;
      }
      if (deadline_.expiry() <= now) deadline_.expires_at(deadlineAt_);
    }
  }

  std::string readError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
      std::string codeText = closeCodeText(static_cast<int>(reason.code));
      if (!codeText.empty()) text += " (" + codeText + ")";
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return text;
    }
    if (timedOut_ || ec == beast::error::timeout) return "i/o timeout";
    if (cancelled_) return kClosedText;
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return lowerFirst(ec.message());
  }

  // The message as a view into `buffer`, valid until the next read: large
  // deliveries are not copied before they are parsed.
  awaitable<Result<std::string_view>> readMessage(beast::flat_buffer& buffer) {
    beast::error_code ec;
    buffer.clear();
    co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(readError(ec));
    auto data = buffer.data();
    co_return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  // While the answers waiting for the relay exceed their budget, no new
  // delivery is read: memory stays bounded when the relay stops reading.
  awaitable<void> waitForRoom() {
    while (outbox_->pendingBytes() > limits_.outboxBytes && !finished_ && !timedOut_ && !cancelled_) {
      drained_.expires_after(std::chrono::seconds(1));
      beast::error_code ignored;
      waitingForRoom_ = true;
      co_await drained_.async_wait(redirect_error(use_awaitable, ignored));
      waitingForRoom_ = false;
    }
  }

  // ---- writing ----

  void wakeWriter() {
    net::post(ioc_, [this] { writeNext(); });
  }

  // Every write has a deadline; one that passes closes the connection. As
  // with the read deadline, the timer is not moved for each write: while it
  // fires no later than the current write's deadline, it stays, and when it
  // fires it is moved on to the deadline of the write then in progress.
  void armWriteDeadline(std::chrono::milliseconds limit) {
    writeDueAt_ = std::chrono::steady_clock::now() + limit;
    if (writeTimerArmed_ && writeDeadline_.expiry() <= writeDueAt_) return;
    startWriteTimer();
  }

  void startWriteTimer() {
    writeTimerArmed_ = true;
    writeDeadline_.expires_at(writeDueAt_);
    writeDeadline_.async_wait([this](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;  // moved sooner, or shut down
      writeTimerArmed_ = false;
      if (finished_ || !writing_) return;
      if (writeDueAt_ <= std::chrono::steady_clock::now()) {
        timedOut_ = true;
        closeSocket();
        return;
      }
      startWriteTimer();
    });
  }

  void writeNext() {
    if (writing_ || finished_) return;
    auto item = outbox_->next();
    if (!item) return;
    writing_ = true;
    current_ = std::move(*item);
    if (current_.pingFrame) {
      armWriteDeadline(limits_.pingWrite);
      ws_.async_ping({}, [this](beast::error_code ec) { finishWrite(ec); });
    } else {
      armWriteDeadline(limits_.messageWrite);
      ws_.text(true);
      ws_.async_write(net::buffer(current_.data), [this](beast::error_code ec, std::size_t) { finishWrite(ec); });
    }
  }

  void finishWrite(const beast::error_code& ec) {
    writing_ = false;
    OutItem done = std::move(current_);
    outbox_->written(done.data.size());
    if (waitingForRoom_ && outbox_->pendingBytes() <= limits_.outboxBytes) drained_.cancel();
    if (ec) {
      done.done(fail(timedOut_ ? "i/o timeout" : cancelled_ || finished_ ? kClosedText : lowerFirst(ec.message())));
    } else {
      done.done({});
    }
    writeNext();
  }

  // ---- serving ----

  awaitable<Result<void>> serve() {
    outbox_->open([this] { wakeWriter(); });
    beast::flat_buffer buffer;

    wire::authMessage auth;
    auth.Token = creds_.AccessToken;
    auth.DaemonID = creds_.DaemonID;
    auth.SystemInfo = CollectSystemInfo();
    beast::error_code ec;
    std::string authText = wire::frameMessage(wire::authMessageJSON(auth));
    ws_.text(true);
    beast::get_lowest_layer(ws_).expires_after(limits_.messageWrite);
    co_await ws_.async_write(net::buffer(authText), redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return failWrap("send auth", Error(readError(ec)));

    armDeadline(limits_.authReply);
    net::co_spawn(ioc_, watchDeadline(), net::detached);
    auto reply = co_await readMessage(buffer);
    if (!reply) co_return failWrap("auth response", reply.error());
    auto type = wire::parseBaseMessage(*reply);
    if (!type) co_return failWrap("parse auth response", type.error());
    if (type->Type == "error") {
      auto e = wire::parseErrorMessage(*reply).value_or(wire::errorMessage{});
      co_return fail(fmt::format("auth rejected: {} - {}", e.Code, e.Message));
    }
    if (type->Type != "auth_ok") co_return fail("unexpected auth response type: " + type->Type);

    auto ok = wire::parseAuthOKMessage(*reply).value_or(wire::authOKMessage{});
    if (!ok.DaemonID.empty() && ok.DaemonID != creds_.DaemonID) {
      creds_.DaemonID = ok.DaemonID;
      (void)api::SaveCredentials(creds_);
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
      connected.Secure = wire::sessionKeyFingerprint(sessionKey_);
    }
    emitter_.Emit(connected);

    armDeadline(limits_.idle);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armDeadline(limits_.idle);
    });
    net::co_spawn(ioc_, heartbeatLoop(), net::detached);

    for (;;) {
      co_await waitForRoom();
      auto msg = co_await readMessage(buffer);
      if (!msg) co_return failWrap("read", msg.error());
      armDeadline(limits_.idle);
      dispatch(*msg);
    }
  }

  // Each message is parsed once; its parts are read from that one document.
  void dispatch(std::string_view raw) {
    auto msg = wire::IncomingMessage::parse(raw);
    if (!msg) return;
    auto type = msg->base();
    if (!type) return;
    if (type->Type == "deliver") {
      if (!sessionKey_.empty() && !isSigned(*msg)) {
        emitMessage(kinds::security, messages::rejectedDeliver);
        return;
      }
      auto payload = msg->deliver();
      if (!payload) {
        emitMessage(kinds::error, messages::parseDeliverFailed(payload.error()));
        return;
      }
      // Rules that may be replaced meanwhile are held for this delivery's choice.
      auto live = cfg_.LiveRules ? cfg_.LiveRules->current() : nullptr;
      handleDeliver(workers_.forwarder(), outbox_, localTarget_, live ? *live : cfg_.LocalRules, sessionKey_,
                    std::move(*payload), emitter_);
    } else if (type->Type == "ping") {
      workers_.answerPing([outbox = outbox_, raw = std::string(raw), key = sessionKey_, &em = emitter_] {
        handlePing(*outbox, raw, key, em);
      });
    } else if (type->Type == "error") {
      auto e = msg->error().value_or(wire::errorMessage{});
      Event ev;
      ev.Kind = kinds::serverError;
      ev.Path = e.Code;
      ev.Message = e.Message;
      emitter_.Emit(ev);
    }
  }

  bool isSigned(const wire::IncomingMessage& msg) const {
    auto fields = msg.signature();
    return fields && wire::verifySignedFields(*fields, sessionKey_);
  }

  void emitMessage(const EventKind& kind, std::string message) {
    Event e;
    e.Kind = kind;
    e.Message = std::move(message);
    emitter_.Emit(e);
  }

  awaitable<void> heartbeatLoop() {
    for (;;) {
      heartbeat_.expires_after(limits_.heartbeat);
      beast::error_code ec;
      co_await heartbeat_.async_wait(redirect_error(use_awaitable, ec));
      if (ec || finished_ || heartbeatStopped_) co_return;
      wire::keyValueMessage msg = wire::heartbeatMessage();
      if (!wire::signMessage(msg, sessionKey_)) co_return;
      outbox_->enqueue({wire::frameMessage(msg), false, [this](Result<void> r) {
                          if (!r || finished_) {
                            heartbeatStopped_ = true;
                            return;
                          }
                          outbox_->enqueue({"", true, [this](Result<void> pr) {
                                              if (!pr) heartbeatStopped_ = true;
                                            }});
                        }});
    }
  }

  net::io_context& ioc_;
  WS& ws_;
  const TunnelTarget& target_;
  api::Credentials& creds_;
  const std::string& localTarget_;
  const std::string& name_;
  const Config& cfg_;
  Emitter& emitter_;
  TunnelWorkers& workers_;
  const TunnelLimits& limits_;
  net::steady_timer deadline_;
  net::steady_timer heartbeat_;
  net::steady_timer writeDeadline_;
  net::steady_timer drained_;
  std::shared_ptr<Outbox> outbox_;
  std::string sessionKey_;
  OutItem current_;
  std::chrono::steady_clock::time_point deadlineAt_{};
  std::chrono::steady_clock::time_point writeDueAt_{};
  bool writeTimerArmed_ = false;
  bool waitingForRoom_ = false;
  bool writing_ = false;
  bool established_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  bool heartbeatStopped_ = false;
};

template <class WS, class... Args>
Result<void> runSession(net::io_context& ioc, WS& ws, std::stop_token stop, Args&&... args) {
  ws.read_message_max(0);  // incoming messages have no size limit
  Session<WS> session(ioc, ws, std::forward<Args>(args)...);
  Result<void> outcome = fail("connection ended");
  net::co_spawn(ioc, session.run(), [&](std::exception_ptr ex, Result<void> r) {
    if (ex) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        r = fail(std::string("internal error: ") + e.what());
      }
    }
    outcome = std::move(r);
    session.shutdown();
  });
  {
    std::stop_callback watcher(stop, [&] { net::post(ioc, [&] { session.cancel(); }); });
    ioc.run();
  }
  // The watcher may have posted after the loop ended; drain what is left.
  session.shutdown();
  ioc.restart();
  ioc.run();
  return outcome;
}

}  // namespace

Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, api::Credentials& creds,
                             const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter, TunnelWorkers& workers, const TunnelLimits& limits) {
  auto target = parseTunnelURL(tunnelURL);
  if (!target) return failWrap("websocket dial", target.error());
  try {
    net::io_context ioc;
    if (target->secure) {
      ssl::context tls(ssl::context::tls_client);
      if (auto trust = addSystemTrust(tls.native_handle()); !trust) return failWrap("websocket dial", trust.error());
      tls.set_verify_mode(ssl::verify_peer);
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
      return runSession(ioc, ws, stop, *target, creds, localTarget, daemonName, cfg, emitter, workers, limits);
    }
    websocket::stream<beast::tcp_stream> ws(ioc);
    return runSession(ioc, ws, stop, *target, creds, localTarget, daemonName, cfg, emitter, workers, limits);
  } catch (const std::exception& e) {
    return fail(std::string("websocket dial: ") + e.what());
  }
}

}  // namespace zv::tunnel
