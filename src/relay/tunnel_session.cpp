// One daemon's tunnel connection: WebSocket accept, the "auth" exchange with
// its deadline, the read loop, signed pings, the idle limit, and a single
// writer fed by a queue.
#include <deque>
#include <memory>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "relay/log.h"
#include "relay/relay_app.h"
#include "relay/server_detail.h"
#include "relay/tunnel_service.h"

namespace zv::relay::detail {

namespace websocket = boost::beast::websocket;

namespace {

// Large enough for a delivery answer (64 KiB of body, escaped) with room to spare.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Declared ahead because SessionLink names the session type, and the session in turn creates a
// SessionLink.
template <class Stream>
class TunnelSession;

// What the hub holds: messages go through the session's own executor.
template <class Stream>
class SessionLink : public TunnelLink {
 public:
  SessionLink(std::weak_ptr<TunnelSession<Stream>> session, std::string daemonID, std::string key,
              std::vector<std::string> filter)
      : TunnelLink(std::move(daemonID), std::move(key), std::move(filter)), session_(std::move(session)) {}

  // A frame for a session that is already gone is dropped without a report. The posted handler
  // holds a strong reference, so the session outlives the wait, and the outbox is touched only on
  // the session's executor.
  void sendText(std::string frame) override {
    if (auto s = session_.lock()) s->post([s, frame = std::move(frame)]() mutable { s->queue(std::move(frame)); });
  }

 private:
  // Weak, because the session owns its link through link_; a strong pointer back would form a
  // cycle and neither would be freed.
  std::weak_ptr<TunnelSession<Stream>> session_;
};

// Pending reads and writes and the auth timer hold shared references and so keep the session
// alive, while the ping and idle timers and the control callback hold weak ones. The session is
// destroyed when the last shared reference goes.
template <class Stream>
class TunnelSession : public std::enable_shared_from_this<TunnelSession<Stream>> {
 public:
  TunnelSession(Stream stream, std::string remote, ServerContext& ctx)
      : ws_(std::move(stream)),
        remote_(std::move(remote)),
        ctx_(ctx),
        authTimer_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        idleTimer_(ws_.get_executor()) {}

  template <class F>
  void post(F&& f) {
    asio::post(ws_.get_executor(), std::forward<F>(f));
  }

  void start(Request request) {
    daemonName_ = std::string(request["X-Daemon-Name"]);
    hostname_ = std::string(request["X-Daemon-Hostname"]);
    const std::string target(request.target());
    const auto q = target.find('?');
    // The selection is parsed from what follows the first '?': for "/t?endpoints=a,b" q is 2 and
    // the view passed on is "endpoints=a,b".
    filter_ = endpointSelection(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));

    // The 30 seconds limit the opening and closing handshakes. Beast's own idle timeout and
    // keep-alive pings are off, since idleTimer_ and pingTimer_ do that work here.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.text(true);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return logLine("tunnel upgrade from " + self->remote_ + " failed: " + ec.message());
      self->awaitAuth();
    });
  }

  // Starts the writer only when it is idle; otherwise the write in flight picks the frame up when
  // it completes. Frames offered after closeWith are dropped, so an error frame has to be queued
  // before the close is requested.
  void queue(std::string frame) {
    if (closing_) return;
    outbox_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

 private:
  void awaitAuth() {
    authTimer_.expires_after(ctx_.options.authTimeout);
    // A completed read, successful or not, cancels this wait, and the handler then sees an error
    // and returns. If the timer expires first, drop shuts the socket and the pending read fails.
    authTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      logLine("tunnel from " + self->remote_ + ": no auth message in time; closed");
      self->drop();
    });
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->authTimer_.cancel();
      if (ec) return;
      self->onAuth();
    });
  }

  void onAuth() {
    const std::string raw = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto hello = acceptDaemon(raw, daemonName_, hostname_, ctx_.app->auth, ctx_.app->store);
    if (!hello) {
      logLine("tunnel from " + remote_ + " refused: authentication failed");
      queue(hello.error());
      return closeWith(websocket::close_code::policy_error, "authentication failed");
    }
    link_ = std::make_shared<SessionLink<Stream>>(this->weak_from_this(), hello->daemonID, hello->sessionKey, filter_);
    // Queued before the hub learns of the link, so no frame from the hub can go out ahead of
    // "auth_ok".
    queue(hello->reply);
    ctx_.app->hub.attach(link_);
    logLine(fmt::format("daemon {} connected from {} as {}", link_->daemonID(), remote_, goQuote(daemonName_)));

    // Control frames do not complete a read, so without this callback a daemon that sends nothing
    // but pongs would count as silent. The pointer is weak because ws_, a member, stores the
    // callback.
    ws_.control_callback([weak = this->weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->armIdle();
    });
    armIdle();
    schedulePing();
    readNext();
  }

  void readNext() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->ended(ec.message());
      self->armIdle();
      // The message is copied out and consumed before the next read, which would otherwise append
      // to it. The next read starts only from this handler, so at most one is outstanding, as
      // Beast requires.
      const std::string raw = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (auto ok = onDaemonMessage(raw, *self->link_, self->ctx_.app->hub); !ok) {
        logLine(fmt::format("daemon {} broke the protocol ({}); closing its tunnel", self->link_->daemonID(),
                            ok.error().message()));
        // The close handshake may still be running when ended detaches the link, so the hub stops
        // using this daemon at once. The drop that follows the handshake calls ended again, to no
        // effect.
        self->closeWith(websocket::close_code::policy_error, "invalid message");
        return self->ended("");
      }
      self->readNext();
    });
  }

  void armIdle() {
    // Setting a new expiry cancels the earlier wait, whose handler gets an error and returns, so
    // each message or control frame pushes the deadline back.
    idleTimer_.expires_after(ctx_.options.idleTimeout);
    idleTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      logLine(fmt::format("daemon {} silent for {}s; dropped", self->link_->daemonID(),
                          self->ctx_.options.idleTimeout.count()));
      self->drop();
    });
  }

  void schedulePing() {
    pingTimer_.expires_after(ctx_.options.pingInterval);
    pingTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closing_) return;
      // A ping that cannot be built is skipped and the timer is set again all the same; the loop
      // ends when closing_ is set or the timer is cancelled.
      if (auto frame = pingFrame(self->link_->sessionKey()); frame) self->queue(std::move(*frame));
      self->schedulePing();
    });
  }

  void writeNext() {
    if (outbox_.empty()) {
      writing_ = false;
      if (closing_ && !closeSent_) sendClose();
      return;
    }
    writing_ = true;
    // The frame stays at the front until the write completes, because the buffer only points to
    // its bytes. Frames may be added meanwhile: push_back on a deque leaves existing elements in
    // place.
    ws_.async_write(asio::buffer(outbox_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox_.pop_front();
      if (ec) {
        self->outbox_.clear();
        self->writing_ = false;
        return;
      }
      self->writeNext();
    });
  }

  // A close handshake after whatever is already queued (an "error" reply).
  void closeWith(websocket::close_code code, std::string reason) {
    if (closing_) return;
    closing_ = true;
    closeReason_ = websocket::close_reason(code, reason);
    // With a write in flight the close waits until writeNext finds the outbox empty. A refused
    // daemon therefore gets the "error" frame first and the close frame after it.
    if (!writing_) sendClose();
  }

  void sendClose() {
    closeSent_ = true;
    ws_.async_close(closeReason_, [self = this->shared_from_this()](beast::error_code) { self->drop(); });
  }

  // Ends the connection at once.
  void drop() {
    beast::error_code ignored;
    // Shutting the socket makes pending operations complete with errors, and their handlers then
    // release the session.
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    ended("");
  }

  // Reached from a failed read, a protocol error and drop, possibly more than once; finished_ lets
  // only the first call detach and log. It leaves the socket alone.
  void ended(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    pingTimer_.cancel();
    idleTimer_.cancel();
    authTimer_.cancel();
    if (link_) {
      ctx_.app->hub.detach(link_.get());
      logLine("daemon " + link_->daemonID() + " disconnected" + (why.empty() ? "" : ": " + why));
    }
  }

  websocket::stream<Stream> ws_;
  std::string remote_;
  ServerContext& ctx_;
  asio::steady_timer authTimer_, pingTimer_, idleTimer_;
  beast::flat_buffer buffer_;
  std::string daemonName_, hostname_;
  std::vector<std::string> filter_;
  // Null until authentication succeeds, which is how ended knows whether there is anything to
  // detach.
  std::shared_ptr<TunnelLink> link_;
  std::deque<std::string> outbox_;
  bool writing_ = false, closing_ = false, closeSent_ = false, finished_ = false;
  websocket::close_reason closeReason_;
};

template <class Stream>
void start(Stream stream, Request request, std::string remote, ServerContext& ctx) {
  // The session must already belong to a shared_ptr here, because its start calls
  // shared_from_this.
  std::make_shared<TunnelSession<Stream>>(std::move(stream), std::move(remote), ctx)->start(std::move(request));
}

}  // namespace

void startTunnelSession(PlainStream stream, Request request, std::string remote, ServerContext& ctx) {
  start(std::move(stream), std::move(request), std::move(remote), ctx);
}

void startTunnelSession(TlsStream stream, Request request, std::string remote, ServerContext& ctx) {
  start(std::move(stream), std::move(request), std::move(remote), ctx);
}

}  // namespace zv::relay::detail
