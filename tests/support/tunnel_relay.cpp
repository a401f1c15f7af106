/*
 * Plays the server end of a WebSocket tunnel on top of a TestRelay, which hands its upgrade
 * requests to a handler installed here. The handler reserves an index in the shared state, wraps
 * the stream in a peer and starts it. The peer then accepts the handshake, takes the first message
 * as the auth, sends the reply the state picks, is marked ready and goes on reading. Calls from
 * test threads that touch the socket are posted to the stream's executor, while what was received
 * sits behind a mutex and condition variable for tests to read or wait on.
 */
#include "support/tunnel_relay.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "support/relay_upgrade.h"
#include "support/run_binary.h"

namespace zv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// Signs type, nonce and decimal ts joined without separators: type "deliver", nonce "ab" and ts 17
// sign "deliverab17". The 32 bytes of HMAC-SHA256 come back as 64 lower-case hex digits.
std::string relayHMAC(const std::string& key, const std::string& type, const std::string& nonce, std::int64_t ts) {
  std::string data = type + nonce + std::to_string(ts);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

bool relayVerify(const std::string& raw, const std::string& key) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so it is
  // refused below like a message with missing or mistyped fields.
  json msg = json::parse(raw, nullptr, false);
  if (!msg.is_object() || !msg.contains("sig") || !msg["sig"].is_string() || !msg.contains("ts") ||
      !msg["ts"].is_number_integer() || !msg.contains("nonce") || !msg["nonce"].is_string()) {
    return false;
  }
  auto ts = msg["ts"].get<std::int64_t>();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The limit works in both directions and is inclusive: a ts 60 seconds old or ahead passes, 61
  // does not.
  if (std::llabs(now.count() - ts) > 60) return false;
  std::string nonce = msg["nonce"].get<std::string>();
  // 16 bytes written as hex, the form sendSigned() makes. The length alone is checked, not the
  // digits.
  if (nonce.size() != 32) return false;
  return msg["sig"].get<std::string>() == relayHMAC(key, msg.value("type", ""), nonce, ts);
}

void storeLoginFor(TestRelay& relay, const std::string& path, const std::string& daemonID,
                   const std::string& serverURL) {
  auto tokens = relay.currentTokens();
  // Issuing makes the new pair the current one and so ends the old access token. Reusing an
  // existing pair keeps logins stored earlier valid.
  if (tokens.accessToken.empty()) tokens = relay.issueTokens();
  // An ordered_json writes the keys in the order they are set here; a plain json would sort them.
  nlohmann::ordered_json j;
  j["access_token"] = tokens.accessToken;
  j["refresh_token"] = tokens.refreshToken;
  j["expires_at"] = tokens.expiresAt;
  j["tenant_id"] = "ten_7f3a";
  j["server_url"] = serverURL.empty() ? relay.url() : serverURL;
  if (!daemonID.empty()) j["daemon_id"] = daemonID;
  writeWholeFile(path, j.dump(2));
}

json deliverMessage(std::string deliveryID, std::string method, std::string path, std::string body,
                    std::map<std::string, std::string> headers) {
  json m;
  m["type"] = "deliver";
  m["delivery_id"] = deliveryID;
  m["event_id"] = "evt_" + deliveryID;
  m["endpoint_id"] = "ep_1";
  m["endpoint_name"] = "stripe";
  m["rule_name"] = "";
  m["transformed"] = false;
  m["method"] = method;
  m["url"] = "";
  m["path"] = path;
  m["headers"] = headers;
  // Base64 lets a body hold bytes that are not valid UTF-8, which dump() would refuse in a JSON
  // string.
  m["body"] = base64Encode(body);
  return m;
}

// Shared by the relay object and, through weak pointers, by the upgrade handler and the peers. m
// guards the fields; peers and ready grow together, so one index serves both. The TestRelay is
// held by plain pointer and must outlive the use of checkTokens.
struct TunnelRelay::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  TunnelAuthReply defaultReply;
  std::deque<TunnelAuthReply> scripted;
  bool checkTokens = false;
  std::vector<std::shared_ptr<TunnelPeer>> peers;
  std::vector<bool> ready;
  TestRelay* relay = nullptr;

  // The token check comes first, so a refused token does not use up a scripted reply: that stays
  // queued for the next connection that passes.
  TunnelAuthReply nextReply(const std::string& token) {
    std::lock_guard lock(m);
    if (checkTokens && !relay->acceptsAccessToken(token)) {
      return TunnelAuthReply::error("auth_failed", "invalid or expired token");
    }
    if (!scripted.empty()) {
      auto r = scripted.front();
      scripted.pop_front();
      return r;
    }
    return defaultReply;
  }

  // May run more than once for a peer, after its auth reply and again when it ends; the flag stays
  // true.
  void markReady(std::size_t index) {
    std::lock_guard lock(m);
    ready[index] = true;
    cv.notify_all();
  }
};

namespace {

// WS is a WebSocket stream over plain TCP or over TLS. Pending operations capture a shared pointer
// to the peer, which keeps it and its buffers alive until their handlers have run.
template <class WS>
class Peer final : public TunnelPeer, public std::enable_shared_from_this<Peer<WS>> {
 public:
  template <class Stream>
  Peer(Stream&& stream, std::weak_ptr<TunnelRelay::State> state, std::size_t index)
      : ws_(std::forward<Stream>(stream)), state_(std::move(state)), index_(index) {}

  void start(beast::http::request<beast::http::string_body> request) {
    upgrade_.method = std::string(request.method_string());
    upgrade_.target = std::string(request.target());
    for (const auto& field : request) {
      upgrade_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Zero lifts Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
    // Beast calls this while a read is in progress, and that read keeps the peer alive, so the
    // plain this is enough. A pong arriving after two recorded messages is stored with
    // afterMessages 2.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(m_);
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::pong) pongs_.push_back({std::string(payload), messages_.size()});
    });
    auto self = this->shared_from_this();
    ws_.async_accept(request, [self](beast::error_code ec) {
      // A failed handshake also ends in finish(), so waitForPeer() returns the peer, already
      // closed, instead of timing out.
      if (ec) return self->finish();
      self->readAuth();
    });
  }

  // ---- TunnelPeer ----
  RecordedRequest upgradeRequest() const override { return upgrade_; }
  std::string authMessage() const override {
    std::lock_guard lock(m_);
    return auth_;
  }
  std::vector<std::string> messages() const override {
    std::lock_guard lock(m_);
    return messages_;
  }
  // On time-out it returns what has arrived, so the caller must check the size. The connection
  // closing does not cut the wait short.
  std::vector<std::string> waitForMessages(std::size_t n, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    return messages_;
  }
  bool waitClosed(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  bool closed() const override {
    std::lock_guard lock(m_);
    return closed_;
  }
  int pingFrames() const override {
    std::lock_guard lock(m_);
    return pings_;
  }
  std::vector<TunnelPong> pongs() const override {
    std::lock_guard lock(m_);
    return pongs_;
  }
  std::string sessionKey() const override { return key_; }

  void setOnMessage(std::function<void(const std::string&)> callback) override {
    std::lock_guard lock(m_);
    onMessage_ = std::move(callback);
  }

  void send(std::string text) override { queue(std::move(text), false); }
  void sendInWholeFrames(bool on) override { wholeFrames_ = on; }
  void sendBinary(std::string bytes) override { queue(std::move(bytes), true); }

  void pauseReading() override {
    auto self = this->shared_from_this();
    // A read already pending is not cancelled: one more message may be taken and recorded before
    // the pause holds.
    net::post(ws_.get_executor(), [self] { self->paused_ = true; });
  }

  void resumeReading() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      self->paused_ = false;
      // Beast allows one read at a time, so a new one starts only if the read from before the
      // pause has finished.
      if (!self->reading_) self->readLoop();
    });
  }

  // Overwrites nonce, ts and sig in the message. An offset of -120 gives a ts two minutes old,
  // which relayVerify() would refuse.
  void sendSigned(json msg, std::int64_t tsOffset) override {
    unsigned char nonceBytes[16];
    RAND_bytes(nonceBytes, sizeof nonceBytes);
    std::string nonce;
    for (unsigned char b : nonceBytes) nonce += fmt::format("{:02x}", b);
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              tsOffset;
    msg["nonce"] = nonce;
    msg["ts"] = ts;
    msg["sig"] = relayHMAC(key_, msg.value("type", ""), nonce, ts);
    send(msg.dump());
  }

  void sendPing(std::string payload) override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, payload = std::move(payload)] {
      websocket::ping_data data;
      // A ping payload holds at most 125 bytes, so of 200 bytes the first 125 are sent.
      data.assign(payload.data(), std::min(payload.size(), data.max_size()));
      self->ws_.async_ping(data, [self](beast::error_code) {});
    });
  }

  // The close does not pass through outQueue_, so it does not wait for messages still queued
  // there.
  void closeWith(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, code, reason = std::move(reason)] {
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [self](beast::error_code ec) {
                              std::lock_guard lock(self->m_);
                              // An empty string means a clean close, unlike the nullopt that
                              // stands until the handshake ends. cv_ is not notified, so a test
                              // has to poll closeOutcome().
                              self->closeOutcome_ = ec ? ec.message() : "";
                            });
    });
  }

  std::optional<std::string> closeOutcome() const override {
    std::lock_guard lock(m_);
    return closeOutcome_;
  }

  // Closes the TCP socket without a WebSocket close frame. A pending read then fails and finish()
  // marks the peer closed.
  void drop() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void goSilent() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      // Must be set before the cancel: the read loop's handler sees it and returns without
      // finish(), so the peer does not count as closed.
      self->silent_ = true;
      beast::error_code ignored;
      // Abandon the pending read: no more automatic pongs. The socket stays open.
      beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
    });
  }

 private:
  void readAuth() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string raw = beast::buffers_to_string(self->buffer_.data());
      // Reads append to the buffer, so without this the next message would begin with the bytes of
      // this one.
      self->buffer_.consume(self->buffer_.size());
      {
        std::lock_guard lock(self->m_);
        self->auth_ = raw;
      }
      json auth = json::parse(raw, nullptr, false);
      // Malformed JSON or a missing or non-string token counts as an empty token; the state still
      // chooses the reply.
      std::string token = auth.is_object() && auth.contains("token") && auth["token"].is_string()
                              ? auth["token"].template get<std::string>()
                              : "";
      auto state = self->state_.lock();
      if (!state) return self->finish();
      self->reply(state->nextReply(token));
    });
  }

  void reply(const TunnelAuthReply& r) {
    json msg;
    switch (r.kind) {
      case TunnelAuthReply::Kind::Ok:
        msg["type"] = "auth_ok";
        msg["daemon_id"] = r.daemonID;
        // Signing uses this key even when sessionKeyText tells the client something else, so a
        // test can make the two sides disagree.
        key_ = r.sessionKey;
        if (r.sessionKeyText) {
          msg["session_key"] = *r.sessionKeyText;
        } else if (!r.sessionKey.empty()) {
          msg["session_key"] = base64Encode(r.sessionKey);
        }
        break;
      case TunnelAuthReply::Kind::Error:
        msg["type"] = "error";
        msg["code"] = r.code;
        msg["message"] = r.message;
        break;
      case TunnelAuthReply::Kind::Other:
        msg["type"] = r.otherType;
        break;
      case TunnelAuthReply::Kind::Silent:
        break;
    }
    // A Silent reply leaves msg null and sends nothing, yet the peer is still marked ready and
    // reads on. Marking comes after the reply is queued, so what a test sends once it has the peer
    // follows the reply.
    if (!msg.is_null()) send(msg.dump());
    if (auto state = state_.lock()) state->markReady(index_);
    readLoop();
  }

  // Beast allows one write at a time. A size of 1 after the push means nothing was being written,
  // so the chain starts here; otherwise writeNext() reaches this entry in turn. The frame setting
  // is read at the call, so later changes leave this message alone.
  void queue(std::string data, bool binary) {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, data = std::move(data), binary, whole = wholeFrames_.load()]() mutable {
      self->outQueue_.push_back({std::move(data), binary, whole});
      if (self->outQueue_.size() == 1) self->writeNext();
    });
  }

  void readLoop() {
    auto self = this->shared_from_this();
    reading_ = true;
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->silent_) return;
      if (ec) return self->finish();
      std::string raw = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      std::function<void(const std::string&)> onMessage;
      {
        std::lock_guard lock(self->m_);
        // The callback is copied under the lock but run outside it, after the message is recorded,
        // so it may call messages() or send() without deadlock.
        onMessage = self->onMessage_;
        self->messages_.push_back(raw);
      }
      self->cv_.notify_all();
      if (onMessage) onMessage(raw);
      if (!self->paused_) self->readLoop();
    });
  }

  void writeNext() {
    auto self = this->shared_from_this();
    ws_.binary(outQueue_.front().binary);
    ws_.auto_fragment(!outQueue_.front().whole);
    // The buffer points into the front entry, which therefore stays in the queue until the write
    // completes. Pushing onto the back of a deque does not move it.
    ws_.async_write(net::buffer(outQueue_.front().data), [self](beast::error_code ec, std::size_t) {
      self->outQueue_.pop_front();
      if (ec) {
        // The remaining messages are dropped. The peer is not marked closed here; that is left to
        // the read side.
        self->outQueue_.clear();
        return;
      }
      if (!self->outQueue_.empty()) self->writeNext();
    });
  }

  void finish() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
    if (auto state = state_.lock()) state->markReady(index_);
  }

  WS ws_;
  // Weak: the relay's state holds the peers.
  std::weak_ptr<TunnelRelay::State> state_;
  std::size_t index_;
  // Filled in start() before the peer can be marked ready and unchanged afterwards, so
  // upgradeRequest() needs no lock.
  RecordedRequest upgrade_;
  beast::flat_buffer buffer_;
  struct Outgoing {
    std::string data;
    bool binary = false;
    bool whole = false;  // in one frame
  };
  std::deque<Outgoing> outQueue_;
  std::atomic<bool> wholeFrames_ = false;
  // Set in reply() before the peer is marked ready, so a test that got the peer from waitForPeer()
  // reads it without a lock.
  std::string key_;
  // These three flags are touched only on the stream's executor and need no lock.
  bool silent_ = false;
  bool paused_ = false;
  bool reading_ = false;

  // Guards the fields below, which are written on the relay's thread or by a test and read from
  // test threads.
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string auth_;
  std::vector<std::string> messages_;
  std::function<void(const std::string&)> onMessage_;
  bool closed_ = false;
  int pings_ = 0;
  std::vector<TunnelPong> pongs_;
  std::optional<std::string> closeOutcome_;
};

}  // namespace

TunnelRelay::TunnelRelay(TestRelay& relay) : state_(std::make_shared<State>()) {
  state_->relay = &relay;
  // A weak pointer keeps the handler, which stays with the TestRelay, from holding the state after
  // the TunnelRelay is gone. Upgrades that come later are dropped.
  std::weak_ptr<State> weak = state_;
  relay.onUpgrade("/v1/tunnel/connect", [weak](std::unique_ptr<TestRelay::Upgrade> up) {
    auto state = weak.lock();
    if (!state) return;
    std::size_t index;
    {
      std::lock_guard lock(state->m);
      index = state->peers.size();
      // Reserves the index in order of arrival. The entry stays null until the peer exists, and
      // ready stays false so that waitForPeer() does not hand it out.
      state->peers.push_back(nullptr);
      state->ready.push_back(false);
    }
    std::shared_ptr<TunnelPeer> peer;
    if (auto* plain = std::get_if<TestRelay::Upgrade::PlainStream>(&up->stream)) {
      auto p = std::make_shared<Peer<websocket::stream<beast::tcp_stream>>>(std::move(*plain), state, index);
      peer = p;
      {
        std::lock_guard lock(state->m);
        // Stored before start(), since the peer may be marked ready at any time after that.
        state->peers[index] = peer;
      }
      p->start(std::move(up->request));
    } else {
      auto& tls = std::get<TestRelay::Upgrade::TlsStream>(up->stream);
      auto p = std::make_shared<Peer<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(std::move(tls), state,
                                                                                            index);
      peer = p;
      {
        std::lock_guard lock(state->m);
        state->peers[index] = peer;
      }
      p->start(std::move(up->request));
    }
  });
}

TunnelRelay::~TunnelRelay() = default;

void TunnelRelay::setAuthReply(TunnelAuthReply reply) {
  std::lock_guard lock(state_->m);
  state_->defaultReply = std::move(reply);
}

// The reply goes to the connection whose auth is answered next, which need not be the next one to
// connect.
void TunnelRelay::scriptAuth(TunnelAuthReply reply) {
  std::lock_guard lock(state_->m);
  state_->scripted.push_back(std::move(reply));
}

void TunnelRelay::checkTokens(bool on) {
  std::lock_guard lock(state_->m);
  state_->checkTokens = on;
}

// Counts upgrades since construction, including connections that have ended or failed their
// handshake, because entries are not removed.
std::size_t TunnelRelay::connectionCount() const {
  std::lock_guard lock(state_->m);
  return state_->peers.size();
}

// Returns null on time-out. Index 1 is the second connection; it may already be closed, since
// ending also marks a peer ready.
std::shared_ptr<TunnelPeer> TunnelRelay::waitForPeer(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->ready.size() > index && state_->ready[index]; })) {
    return nullptr;
  }
  return state_->peers[index];
}

}  // namespace zv::test
