// One tunnel connection as a Boost.Beast session: it owns the stream, the
// read buffer and the timers, feeds what happens on them to the protocol
// (TunnelClient) and carries out what the protocol answers. Everything runs
// on the run's tunnel loop, driven by the calling thread; answers from other
// threads (deliveries, pings) reach the socket through the connection's
// outbox, one whole message at a time through Beast; answers that are ready
// together gather in the layer under it and leave in one socket write.
#include "tunnel/connection.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tunnel/delivery.h"
#include "tunnel/dial.h"
#include "tunnel/outbox.h"
#include "tunnel/ping.h"
#include "tunnel/socket_errors.h"
#include "tunnel/sysinfo.h"
#include "tunnel/tls_trust.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_target.h"

namespace zv::tunnel {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using net::awaitable;
using net::redirect_error;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;

// What one connection works with, owned by the caller.
struct Surroundings {
  const TunnelTarget& target;
  api::Credentials& creds;
  api::CredentialStore& store;
  const std::string& localTarget;
  const std::string& name;
  const Config& cfg;
  Emitter& emitter;
  TunnelWorkers& workers;
  const TunnelLimits& limits;
};

template <class WS>
class Session {
 public:
  template <class... StreamArgs>
  Session(net::io_context& ioc, const Surroundings& with, StreamArgs&&... streamArgs)
      : ioc_(ioc),
        with_(with),
        ws_(ioc, std::forward<StreamArgs>(streamArgs)...),
        client_({with.creds.AccessToken, with.creds.DaemonID, with.name}, with.limits),
        readDeadline_(ioc),
        heartbeat_(ioc),
        writeDeadline_(ioc),
        drained_(ioc),
        stopping_(ioc),
        outbox_(std::make_shared<Outbox>()) {
    ws_.read_message_max(0);  // incoming messages have no size limit
  }

  void start() { spawn(run()); }

  // From the stop signal, on any thread.
  void cancelSoon() {
    net::post(ioc_, counted([this] { cancel(); }));
  }

  // Drives the loop while anything of the session is under way. The loop
  // is shared with local requests that outlive the session, so it does not
  // run dry when the session ends: each handler of the session is counted
  // until it has run. What the socket's end cut short (operations inside
  // Beast and the gathering layer, which the count does not see) is ready
  // once the socket is closed, and runs before the session goes.
  void runWhileBusy() {
    for (;;) {
      if (ioc_.stopped()) ioc_.restart();
      if (pending_.load() > 0) {
        ioc_.run_one();
      } else if (!finished_ || ioc_.poll() == 0) {
        if (pending_.load() == 0) return;
      }
    }
  }

  // Stops every timer and closes the socket; what is under way then fails.
  // On the loop's thread.
  void shutdown() {
    finished_ = true;
    outbox_->close();
    readDeadline_.cancel();
    heartbeat_.cancel();
    writeDeadline_.cancel();
    drained_.cancel();
    stopping_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.cancel(ignored);
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Gathered items with no write left to take them fail as the rest do.
    if (!writing_ && !unsent_.empty()) {
      net::post(ioc_, counted([this] {
        if (!writing_ && !unsent_.empty()) settle(net::error::operation_aborted);
      }));
    }
  }

  Result<void> outcome() const {
    if (failure_) return fail(*failure_);
    if (client_.closeReason()) return fail(*client_.closeReason());
    return fail("connection ended");
  }

 private:
  // `handler`, counted as under way until it has run.
  template <class Handler>
  auto counted(Handler handler) {
    pending_.fetch_add(1);
    return [this, handler = std::move(handler)](auto&&... args) mutable {
      handler(std::forward<decltype(args)>(args)...);
      pending_.fetch_sub(1);
    };
  }

  void cancel() { perform(finished_ ? client_.stop() : client_.finish()); }

  void spawn(awaitable<void> task) {
    net::co_spawn(ioc_, std::move(task), counted([this](std::exception_ptr ex) {
      if (!ex) return;
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        if (!failure_ && !client_.closed()) failure_ = Error(std::string("internal error: ") + e.what());
      }
      shutdown();
    }));
  }

  awaitable<void> run() {
    // Named, not a temporary: GCC 12 mishandles temporaries inside co_await.
    const DaemonHeaders headers{with_.name, with_.cfg.Version};
    auto dialed = co_await dialWebSocket(ws_, with_.target, headers, with_.limits.dial);
    if (!dialed) {
      failure_ = Error::wrap("websocket dial", dialed.error());
      shutdown();
      co_return;
    }
    outbox_->open([this] { net::post(ioc_, counted([this] { writeNext(); })); });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) perform(client_.pongReceived());
    });
    readDeadline_.expires_at(Clock::time_point::max());
    spawn(watchReadDeadline());
    perform(client_.opened(CollectSystemInfo()));
  }

  // ---- carrying out the protocol's actions ----

  void perform(ClientActions actions) {
    for (auto& a : actions) std::visit([this](auto& act) { this->carryOut(act); }, a);
  }

  void carryOut(action::WriteAuth& a) { spawn(writeAuth(std::move(a.text))); }
  void carryOut(action::WriteHeartbeat& a) {
    outbox_->enqueue({std::move(a.text), false, [this](Result<void> r) { perform(client_.heartbeatWritten(r)); }});
  }
  void carryOut(action::WritePingFrame&) {
    outbox_->enqueue({"", true, [this](Result<void> r) { perform(client_.pingFrameWritten(r)); }});
  }
  void carryOut(action::ArmReadDeadline& a) { armReadDeadline(a.after); }
  void carryOut(action::StartHeartbeat& a) { spawn(heartbeatLoop(a.period)); }
  void carryOut(action::AdoptDaemonID& a) {
    with_.creds.DaemonID = a.daemonID;
    (void)with_.store.save(with_.creds);
  }
  void carryOut(action::Emit& a) { with_.emitter.Emit(a.event); }
  void carryOut(action::Deliver& a) {
    // Rules that may be replaced meanwhile are held for this delivery's choice.
    static const std::vector<forward::LocalRule> noRules;
    auto live = with_.cfg.LiveRules ? with_.cfg.LiveRules->current() : nullptr;
    handleDeliver(with_.workers.forwarder(), outbox_, with_.localTarget, live ? *live : noRules,
                  client_.sessionKey(), std::move(a.payload), with_.emitter, with_.workers.observer(),
                  with_.cfg.WaitForServer.get(), with_.workers.loopForLightTraffic());
  }
  void carryOut(action::AnswerPing& a) {
    with_.workers.answerPing([outbox = outbox_, raw = std::move(a.raw), key = client_.sessionKey(),
                              &em = with_.emitter] { handlePing(*outbox, raw, key, em); });
  }
  void carryOut(action::Close&) { shutdown(); }
  void carryOut(action::AwaitInFlight& a) { spawn(awaitInFlight(Clock::now() + a.grace)); }

  // ---- reading ----

  awaitable<void> writeAuth(std::string text) {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    ws_.text(true);
    tcpStream.expires_after(with_.limits.messageWrite);
    co_await ws_.async_write(net::buffer(text), redirect_error(use_awaitable, ec));
    tcpStream.expires_never();
    perform(client_.authWritten(ec ? Result<void>(fail(socketError(ec, ws_.reason()))) : Result<void>{}));
    if (!client_.closed()) co_await readLoop();
  }

  // Messages are views into the buffer, valid until the next read: large
  // deliveries are not copied before they are parsed.
  awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      co_await waitForRoom();
      if (client_.closed()) co_return;
      beast::error_code ec;
      buffer.clear();
      co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
      if (ec) {
        perform(client_.readFailed(socketError(ec, ws_.reason())));
        co_return;
      }
      auto data = buffer.data();
      perform(client_.received(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }
  }

  // While the answers waiting for the relay exceed their budget, no new
  // delivery is read: memory stays bounded when the relay stops reading.
  awaitable<void> waitForRoom() {
    while (outbox_->pendingBytes() > with_.limits.outboxBytes && !finished_ && !client_.closed()) {
      drained_.expires_after(std::chrono::seconds(1));
      beast::error_code ignored;
      waitingForRoom_ = true;
      co_await drained_.async_wait(redirect_error(use_awaitable, ignored));
      waitingForRoom_ = false;
    }
  }

  // Moving a timer costs a system call, and this runs for every message:
  // the timer moves only when the deadline comes sooner than it fires, and
  // a timer that fires early is moved on to the deadline then.
  void armReadDeadline(std::chrono::milliseconds d) {
    auto now = Clock::now();
    readDeadlineAt_ = now + d;
    if (readDeadline_.expiry() <= now || readDeadlineAt_ < readDeadline_.expiry()) {
      readDeadline_.expires_at(readDeadlineAt_);
    }
  }

  awaitable<void> watchReadDeadline() {
    for (;;) {
      beast::error_code ec;
      co_await readDeadline_.async_wait(redirect_error(use_awaitable, ec));
      if (finished_) co_return;
      auto now = Clock::now();
      if (readDeadlineAt_ <= now) {
        perform(client_.readDeadlinePassed());
        co_return;
      }
      if (readDeadline_.expiry() <= now) readDeadline_.expires_at(readDeadlineAt_);
    }
  }

  awaitable<void> heartbeatLoop(std::chrono::milliseconds period) {
    for (;;) {
      heartbeat_.expires_after(period);
      beast::error_code ec;
      co_await heartbeat_.async_wait(redirect_error(use_awaitable, ec));
      if (ec || finished_ || !client_.heartbeating()) co_return;
      perform(client_.heartbeatDue());
    }
  }

  // Waits until every delivery of the run has been answered and the answers
  // are written, or `until` has come. The reads go on meanwhile (what they
  // bring is not taken), so the socket holds nothing unread when it closes.
  awaitable<void> awaitInFlight(Clock::time_point until) {
    while (!finished_ && !client_.closed() && Clock::now() < until) {
      if (with_.workers.deliveriesInFlight() == 0 && outbox_->pendingBytes() == 0 && !writing_) break;
      stopping_.expires_after(std::chrono::milliseconds(10));
      beast::error_code ignored;
      co_await stopping_.async_wait(redirect_error(use_awaitable, ignored));
    }
    perform(client_.inFlightAnswered());
  }

  // ---- writing ----

  // Every write has a deadline; one that passes closes the connection. As
  // with the read deadline, the timer is not moved for each write: while it
  // fires no later than the current write's deadline, it stays, and when it
  // fires it is moved on to the deadline of the write then in progress.
  void armWriteDeadline(std::chrono::milliseconds limit) {
    writeDueAt_ = Clock::now() + limit;
    if (writeTimerArmed_ && writeDeadline_.expiry() <= writeDueAt_) return;
    startWriteTimer();
  }

  void startWriteTimer() {
    writeTimerArmed_ = true;
    writeDeadline_.expires_at(writeDueAt_);
    writeDeadline_.async_wait(counted([this](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;  // moved sooner, or shut down
      writeTimerArmed_ = false;
      if (finished_ || !writing_) return;
      if (writeDueAt_ <= Clock::now()) return perform(client_.writeDeadlinePassed());
      startWriteTimer();
    }));
  }

  // While more items wait behind the one taken, Beast's writes end as soon
  // as its frames are in the gathering layer; the run's last item leaves
  // with all of them in one write. An item counts as written (its bytes
  // leave the budget, its sender hears) once its bytes are on the socket.
  void writeNext() {
    if (writing_ || finished_) return;
    auto taken = outbox_->next();
    if (!taken) {
      // The run is over: nothing may stay gathered behind it.
      if (!unsent_.empty() || !ws_.next_layer().settled()) return flushGathered();
      ws_.next_layer().gather(false);
      return;
    }
    writing_ = true;
    current_ = std::move(taken->item);
    ws_.next_layer().gather(taken->more);
    if (current_.pingFrame) {
      armWriteDeadline(with_.limits.pingWrite);
      ws_.async_ping({}, counted([this](beast::error_code ec) { finishWrite(ec); }));
    } else {
      armWriteDeadline(with_.limits.messageWrite);
      ws_.text(true);
      ws_.async_write(net::buffer(current_.data),
                      counted([this](beast::error_code ec, std::size_t) { finishWrite(ec); }));
    }
  }

  void finishWrite(const beast::error_code& ec) {
    writing_ = false;
    unsent_.push_back(std::move(current_));
    if (ec || ws_.next_layer().settled()) {
      settle(ec);
    } else if (finished_) {
      settle(net::error::operation_aborted);  // the run will not go on to write them
    }
    writeNext();
  }

  // What gathered when the run ended without a last write to take it (the
  // outbox was closed, or a write failed half-way through the run): written
  // under the same deadline.
  void flushGathered() {
    writing_ = true;
    armWriteDeadline(with_.limits.messageWrite);
    ws_.next_layer().flush(counted([this](beast::error_code ec) {
      writing_ = false;
      settle(ec);
      writeNext();
    }));
  }

  // The items written since the socket last had everything have their
  // outcome: all on the socket, or all lost with the connection.
  void settle(const beast::error_code& ec) {
    auto done = std::exchange(unsent_, {});
    for (const auto& item : done) outbox_->written(item.data.size());
    if (waitingForRoom_ && outbox_->pendingBytes() <= with_.limits.outboxBytes) drained_.cancel();
    for (auto& item : done) item.done(ec ? Result<void>(fail(writeError(ec))) : Result<void>{});
  }

  // A write cut short by the connection's end fails as that end does.
  Error writeError(const beast::error_code& ec) const {
    const auto& reason = client_.closeReason();
    if (reason && reason->kind() == Error::Kind::TimedOut) return Error("i/o timeout", Error::Kind::TimedOut);
    if (reason || finished_) return closedConnectionError();
    return Error(lowerFirst(ec.message()));
  }

  net::io_context& ioc_;
  const Surroundings& with_;
  WS ws_;
  TunnelClient client_;
  net::steady_timer readDeadline_;
  net::steady_timer heartbeat_;
  net::steady_timer writeDeadline_;
  net::steady_timer drained_;
  net::steady_timer stopping_;
  std::shared_ptr<Outbox> outbox_;
  OutItem current_;
  std::vector<OutItem> unsent_;  // written through Beast, not yet all on the socket
  std::optional<Error> failure_;  // the dial's, or an internal one
  Clock::time_point readDeadlineAt_ = Clock::time_point::max();
  Clock::time_point writeDueAt_{};
  bool writeTimerArmed_ = false;
  bool waitingForRoom_ = false;
  bool writing_ = false;
  bool finished_ = false;
  std::atomic<std::size_t> pending_{0};  // handlers of the session not run yet
};

template <class WS, class... StreamArgs>
Result<void> runSession(net::io_context& ioc, std::stop_token stop, const Surroundings& with,
                        StreamArgs&&... streamArgs) {
  Session<WS> session(ioc, with, std::forward<StreamArgs>(streamArgs)...);
  session.start();
  {
    std::stop_callback watcher(stop, [&] { session.cancelSoon(); });
    session.runWhileBusy();
  }
  // The watcher may have posted after the session ended; that runs too.
  session.shutdown();
  session.runWhileBusy();
  return session.outcome();
}

}  // namespace

Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, api::Credentials& creds,
                             api::CredentialStore& store, const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter, TunnelWorkers& workers, const TunnelLimits& limits) {
  auto target = parseTunnelURL(tunnelURL);
  if (!target) return failWrap("websocket dial", target.error());
  Surroundings with{*target, creds, store, localTarget, daemonName, cfg, emitter, workers, limits};
  try {
    net::io_context& ioc = workers.loop();
    if (target->secure) {
      net::ssl::context tls(net::ssl::context::tls_client);
      if (auto trust = addSystemTrust(tls.native_handle()); !trust) return failWrap("websocket dial", trust.error());
      tls.set_verify_mode(net::ssl::verify_peer);
      return runSession<SecureWebSocket>(ioc, stop, with, tls);
    }
    return runSession<PlainWebSocket>(ioc, stop, with);
  } catch (const std::exception& e) {
    return fail(std::string("websocket dial: ") + e.what());
  }
}

}  // namespace zv::tunnel
