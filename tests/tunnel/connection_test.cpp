// One tunnel connection driven in this process against the test relay, with
// the connection's clocks and budgets shortened.
#include "tunnel/connection.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/local_target.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

namespace zv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::LocalAnswer;
using test::RecordedRequest;

// The connection emits from its own thread while the test counts, so both methods take the lock.
class CollectingEmitter : public Emitter {
 public:
  void Emit(const Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // Counts events of one kind whose message begins with messageStart. The default empty prefix
  // matches any message, so count(kinds::error) covers all errors.
  std::size_t count(const EventKind& kind, std::string_view messageStart = "") const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.Kind == kind && e.Message.starts_with(messageStart);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// connectAndServe on a thread of its own, against the relay's tunnel side.
class ConnectionTest : public ::testing::Test {
 protected:
  void start(TunnelLimits limits) {
    creds.AccessToken = relay.issueTokens().accessToken;
    creds.DaemonID = "dmn_test_1";  // as the relay assigns: nothing is saved
    limits_ = limits;
    std::promise<Result<void>> done;
    result = done.get_future();
    thread = std::thread([this, done = std::move(done)]() mutable {
      done.set_value(connectAndServe(stop.get_token(), "ws://127.0.0.1:" + std::to_string(relay.port()) +
                                                           "/v1/tunnel/connect",
                                     creds, savedLogin, "http://127.0.0.1:" + std::to_string(local.port()), "box", cfg,
                                     emitter, workers, limits_));
    });
    peer = tunnel.waitForPeer(0, 20s);
    ASSERT_TRUE(peer);
  }

  // Stops and joins in the destructor body, before any member is destroyed: the thread reads
  // creds, cfg, emitter, workers and limits_ through this. Destroying a std::thread that is still
  // joinable would also terminate the process.
  ~ConnectionTest() override {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }

  // Searches for the quoted type in the raw text, so heartbeats among the messages are not counted
  // and nothing has to be parsed on each poll.
  std::size_t answers() const {
    std::size_t n = 0;
    for (const auto& m : peer->messages()) n += m.find("\"deliver_resp\"") != std::string::npos;
    return n;
  }

  test::TestRelay relay;
  test::TunnelRelay tunnel{relay};
  test::LocalTarget local;
  CollectingEmitter emitter;
  TunnelWorkers workers;
  api::Credentials creds;
  api::MemoryCredentialStore savedLogin;
  Config cfg;
  // A copy that lives as long as the fixture; the parameter of start() is gone while the thread
  // still runs.
  TunnelLimits limits_;
  std::stop_source stop;
  std::future<Result<void>> result;
  std::thread thread;
  std::shared_ptr<test::TunnelPeer> peer;
};

// Answers large enough that a relay that stops reading backs them up.
LocalAnswer bigAnswer(const RecordedRequest&) { return LocalAnswer{200, {}, std::string(60000, 'a'), {}}; }

TEST_F(ConnectionTest, RelayThatFallsBehindStopsTheReadingOfDeliveries) {
  local.setHandler(bigAnswer);
  TunnelLimits limits;
  // 262144 bytes, room for four answer bodies of 60000 bytes but not for a fifth.
  limits.outboxBytes = 256 * 1024;
  start(limits);
  constexpr int count = 600;  // 36 MB of answers: far beyond the socket buffers
  // Paused before the first delivery, so no answer is taken off the connection early.
  peer->pauseReading();
  // Paced, so that answers pile up while deliveries keep coming.
  for (int i = 0; i < count; ++i) {
    peer->send(test::deliverMessage("d" + std::to_string(i), "POST", "/", "").dump());
    std::this_thread::sleep_for(5ms);
  }
  // Once the socket buffers and the budget are full, nothing more is read.
  std::size_t seen = 0;
  // Samples the request count every 100 ms and stops when two samples in a row agree, but not
  // before the twelfth, so a short lull at the start is not taken for the standstill. Gives up
  // after 4 seconds.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = local.requestCount();
    if (i > 10 && now == seen) break;
    seen = now;
  }
  // All 600 deliveries were pushed, so fewer than 300 local requests means that the rest were left
  // unread rather than forwarded and queued.
  EXPECT_LT(local.requestCount(), static_cast<std::size_t>(count) / 2);
  peer->resumeReading();
  // Allows up to 30 seconds for the backlog to drain.
  for (int i = 0; i < 300 && answers() < count; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answers(), static_cast<std::size_t>(count));
  // Exactly one local request per delivery: the pause neither lost a delivery nor forwarded one
  // twice.
  EXPECT_EQ(local.requestCount(), static_cast<std::size_t>(count));
  EXPECT_EQ(emitter.count(kinds::error), 0u);
  // A zero wait only asks whether the future is ready; timeout means connectAndServe has not
  // returned.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the connection ended";
}

// Same stall as above, but the relay never resumes, so the one second allowed for a write has to
// end the connection.
TEST_F(ConnectionTest, WriteThatDoesNotEndInTimeClosesTheConnection) {
  local.setHandler(bigAnswer);
  TunnelLimits limits;
  limits.outboxBytes = 256 * 1024;
  limits.messageWrite = 1s;
  start(limits);
  peer->pauseReading();
  for (int i = 0; i < 600; ++i) peer->send(test::deliverMessage("d" + std::to_string(i), "POST", "/", "").dump());
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the stalled write was not bounded";
  auto r = result.get();
  ASSERT_FALSE(r);
  // The connection ends with the read's timeout text even though a write stalled; the failed
  // writes show up in the error events checked next.
  EXPECT_EQ(r.error().message(), "read: i/o timeout");
  EXPECT_GT(emitter.count(kinds::error, "failed to send delivery response: "), 0u);
}

TEST_F(ConnectionTest, SilentRelayIsDroppedAfterTheIdleLimit) {
  TunnelLimits limits;
  // Five heartbeat periods fit into the idle limit, so the test can see a heartbeat and a ping
  // before silence ends the connection.
  limits.heartbeat = 200ms;
  limits.idle = 1s;
  start(limits);
  auto msgs = peer->waitForMessages(1, 10s);
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0])["type"], "heartbeat");
  // Polls for up to 2 seconds, because the ping frame is counted apart from the heartbeat message
  // and may come later.
  for (int i = 0; i < 100 && peer->pingFrames() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(peer->pingFrames(), 1);
  // Only now do the pongs stop, so the idle limit runs out on a connection that was working
  // before.
  peer->goSilent();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: i/o timeout");
}

// A header value holding a byte that is not UTF-8 is read as U+FFFD and the
// delivery is forwarded, as Go-style readers do.
TEST_F(ConnectionTest, InvalidUTF8InsideADeliverIsReadLeniently) {
  start({});
  // The bad bytes are patched in after dump(), which throws on strings that are not valid UTF-8.
  std::string raw = test::deliverMessage("odd", "POST", "/odd", "x", {{"X-Odd", "PLACEHOLDER"}}).dump();
  // The literal is split because b is a hex digit and would be read as part of the \xff escape.
  // The second bad byte, \xc3, starts a two-byte sequence that the closing quote cuts short.
  raw.replace(raw.find("PLACEHOLDER"), 11, "a\xff" "b\xc3");
  // Sent as binary, since a text message has to be valid UTF-8.
  peer->sendBinary(raw);
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  // Each bad byte becomes one U+FFFD (EF BF BD), and the b between them survives.
  EXPECT_EQ(local.requests()[0].header("X-Odd"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  auto msgs = peer->waitForMessages(1, 10s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0])["delivery_id"], "odd");
  EXPECT_EQ(emitter.count(kinds::error), 0u);
}

// Answers that become ready together leave in runs, gathered into shared
// socket writes; each still arrives as its own message, whole, signed and
// once, over TCP and TLS.
class GatheredAnswersTest : public ::testing::TestWithParam<bool> {};

TEST_P(GatheredAnswersTest, EveryAnswerArrivesWholeSignedAndOnce) {
  const bool secure = GetParam();
  test::TestRelay relay(test::TestRelay::Options{.tls = secure});
  test::TunnelRelay tunnel{relay};
  const std::string key = "0123456789abcdef0123456789abcdef";
  tunnel.setAuthReply(test::TunnelAuthReply::ok(key));
  test::TempDir dir;
  std::optional<test::ScopedEnv> trust;
  if (secure) {
    test::writeWholeFile(dir.file("relay.pem"), relay.certificatePEM());
    trust.emplace("SSL_CERT_FILE", dir.file("relay.pem"));
  }
  test::LocalTarget local;
  // Held alike, so that the answers come back at about the same moment.
  local.setHandler([](const RecordedRequest& r) { return LocalAnswer{200, {}, "answer to " + r.path, 300ms}; });
  CollectingEmitter emitter;
  TunnelWorkers workers;
  api::Credentials creds;
  creds.AccessToken = relay.issueTokens().accessToken;
  creds.DaemonID = "dmn_test_1";
  api::MemoryCredentialStore savedLogin;
  Config cfg;
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return connectAndServe(stop.get_token(),
                           std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(relay.port()) +
                               "/v1/tunnel/connect",
                           creds, savedLogin, "http://127.0.0.1:" + std::to_string(local.port()), "box", cfg, emitter,
                           workers);
  });
  struct StopAtEnd {
    std::stop_source& stop;
    ~StopAtEnd() { stop.request_stop(); }
  } stopAtEnd{stop};
  auto peer = tunnel.waitForPeer(0, 20s);
  ASSERT_TRUE(peer);
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) {
    peer->sendSigned(test::deliverMessage("d" + std::to_string(i), "POST", "/p" + std::to_string(i), ""));
  }
  auto got = peer->waitForMessages(count, 30s);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  std::set<std::string> seen;
  for (const auto& raw : got) {
    auto msg = nlohmann::json::parse(raw, nullptr, false);
    ASSERT_TRUE(msg.is_object()) << raw;
    EXPECT_EQ(msg["type"], "deliver_resp");
    EXPECT_TRUE(test::relayVerify(raw, key)) << raw;
    const std::string id = msg["delivery_id"];
    EXPECT_EQ(msg["body"], "answer to /p" + id.substr(1));
    EXPECT_TRUE(seen.insert(id).second) << id << " twice";
  }
  EXPECT_EQ(emitter.count(kinds::error), 0u);
  stop.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Schemes, GatheredAnswersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "wss" : "ws"; });

// A peer that takes the TCP connection and then says nothing: no TLS
// handshake, no answer to the upgrade.
class SilentListener {
 public:
  // The first accept is queued before the thread starts, as run() returns at once when there is no
  // work.
  SilentListener() {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentListener() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each accepted connection queues the next accept; an error ends the chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      // Keeping the socket holds the connection open. If it were dropped here, the client would
      // see a close instead of silence.
      held_.push_back(std::move(s));
      accept();
    });
  }
  // Declared first so that the acceptor and the held sockets, which use it, are destroyed before
  // it.
  boost::asio::io_context ioc_;
  // Port 0 lets the system choose a free port, which port() reports.
  boost::asio::ip::tcp::acceptor acceptor_{
      ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

TEST(ConnectionDialTest, PeerThatAcceptsButNeverAnswersIsLeftAtTheDialLimit) {
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    SilentListener silent;
    CollectingEmitter emitter;
    TunnelWorkers workers;
    api::Credentials creds;
    api::MemoryCredentialStore savedLogin;
    creds.AccessToken = "token";
    Config cfg;
    TunnelLimits limits;
    limits.dial = 1s;
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
      return connectAndServe(stop.get_token(),
                             std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/v1/tunnel/connect",
                             creds, savedLogin, "http://127.0.0.1:1", "box", cfg, emitter, workers, limits);
    });
    if (done.wait_for(20s) != std::future_status::ready) {
      stop.request_stop();
      FAIL() << "the silent peer held the dial past its limit";
    }
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  }
}

// A light delivery's local request runs on the run's tunnel loop and
// outlives its connection: the connection's end does not wait for it, and
// whoever drives the loop next (the back-off) completes it; its answer then
// fails to send, as one from the forwarding thread would.
TEST_F(ConnectionTest, ALightDeliveryOutlivesItsConnectionOnTheTunnelLoop) {
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "late", 3000ms}; });
  start(TunnelLimits{});
  peer->send(test::deliverMessage("d1", "POST", "/held", "").dump());
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  const auto seen = std::chrono::steady_clock::now();
  peer->drop();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 2000ms) << "the connection's end waited for the local server";
  EXPECT_FALSE(result.get());
  thread.join();
  // The local server has answered; no other thread takes the answer.
  std::this_thread::sleep_until(seen + 3500ms);
  EXPECT_EQ(emitter.count(kinds::delivered), 0u);
  EXPECT_EQ(workers.deliveriesInFlight(), 1u);
  for (int i = 0; i < 200 && workers.deliveriesInFlight() > 0; ++i) workers.runLoopFor(stop.get_token(), 50ms);
  EXPECT_EQ(emitter.count(kinds::delivered), 1u);
  EXPECT_EQ(emitter.count(kinds::error, "failed to send delivery response: "), 1u);
  EXPECT_EQ(workers.deliveriesInFlight(), 0u);
}

// A stop lets deliveries already at the local server be answered, within
// the grace, and reads nothing new meanwhile; one slower than the grace is
// given up when the connection closes.
TEST_F(ConnectionTest, AStopAnswersWhatIsInFlightWithinTheGrace) {
  local.setHandler([](const RecordedRequest& r) {
    return LocalAnswer{200, {}, "ok", r.path == "/slow" ? 5000ms : 300ms};
  });
  TunnelLimits limits;
  limits.stopGrace = 1500ms;
  start(limits);
  for (int i = 0; i < 5; ++i) peer->send(test::deliverMessage("d" + std::to_string(i), "POST", "/", "").dump());
  for (int i = 0; i < 100 && local.requestCount() < 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(local.requestCount(), 5u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  std::this_thread::sleep_for(50ms);
  peer->send(test::deliverMessage("late", "POST", "/", "").dump());
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 1400ms) << "it waited for no more than the answers";
  // Written before the close; the relay's side reads them on its own thread.
  for (int i = 0; i < 200 && answers() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answers(), 5u);
  EXPECT_EQ(local.requestCount(), 5u) << "nothing read after the stop is forwarded";
}

TEST_F(ConnectionTest, AStopGivesUpADeliverySlowerThanTheGrace) {
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 3000ms}; });
  TunnelLimits limits;
  limits.stopGrace = 300ms;
  start(limits);
  peer->send(test::deliverMessage("slow", "POST", "/", "").dump());
  for (int i = 0; i < 100 && local.requestCount() < 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(local.requestCount(), 1u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - stoppedAt;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(answers(), 0u);
}

}  // namespace
}  // namespace zv::tunnel
