// The gathering layer under the tunnel's own WebSocket client, against the
// test relay over TCP and TLS: gathered frames leave together, each message
// whole and in order, with Beast's control frames in their place.
#include "tunnel/gathering_stream.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "support/test_relay.h"
#include "support/tunnel_relay.h"
#include "tunnel/dial.h"
#include "tunnel/tunnel_target.h"
#include "tunnel/websocket_streams.h"

namespace zv::tunnel {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// A client connection on an io_context this test drives in slices, so that
// it can look at the relay between steps.
template <class WS>
class Client {
 public:
  template <class... StreamArgs>
  explicit Client(StreamArgs&&... args) : ws_(ioc_, std::forward<StreamArgs>(args)...) {}

  ~Client() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ioc_.restart();
    ioc_.run_for(2s);
  }

  WS& ws() { return ws_; }
  typename WS::next_layer_type& layer() { return ws_.next_layer(); }

  // Runs the loop until `done` holds or the limit passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      ioc_.restart();
      ioc_.run_for(1ms);
    }
    return true;
  }

  bool dial(const std::string& url) {
    auto target = parseTunnelURL(url);
    if (!target) return false;
    std::optional<Result<void>> dialed;
    const DaemonHeaders headers{"box", "1.0.0"};
    net::co_spawn(ioc_, dialWebSocket(ws_, *target, headers, 10s),
                  [&](std::exception_ptr, Result<void> r) { dialed = std::move(r); });
    return runUntil([&] { return dialed.has_value(); }) && *dialed;
  }

  // Reads for the rest of the connection (Beast answers pings meanwhile).
  void readForever() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pingsSeen;
    });
    read();
  }

  // Starts writing one text message (one at a time, as Beast requires); the
  // returned flag is set when Beast says the write has ended.
  std::shared_ptr<std::optional<beast::error_code>> write(std::string text) {
    auto ended = std::make_shared<std::optional<beast::error_code>>();
    auto held = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    ws_.async_write(net::buffer(*held), [ended, held](beast::error_code ec, std::size_t) { *ended = ec; });
    return ended;
  }

  std::vector<std::string> received;
  int pingsSeen = 0;
  std::optional<beast::error_code> readEnded;

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        readEnded = ec;
        return;
      }
      received.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.clear();
      read();
    });
  }

  net::io_context ioc_;
  WS ws_;
  beast::flat_buffer buffer_;
};

// Dials, authenticates and keeps reading; the relay's side of it.
template <class WS>
std::shared_ptr<test::TunnelPeer> connect(Client<WS>& client, test::TunnelRelay& tunnel, const std::string& url) {
  if (!client.dial(url)) return nullptr;
  client.readForever();
  auto auth = client.write(R"({"type":"auth","token":"t"})");
  if (!client.runUntil([&] { return auth->has_value() && client.received.size() == 1; })) return nullptr;
  return tunnel.waitForPeer(0, 10s);
}

template <class WS>
void exercise(Client<WS>& client, test::TunnelRelay& tunnel, const std::string& url) {
  auto peer = connect(client, tunnel, url);
  ASSERT_TRUE(peer);

  // Two answers gather: Beast's writes end while nothing has left.
  client.layer().gather(true);
  auto first = client.write("first");
  ASSERT_TRUE(client.runUntil([&] { return first->has_value(); }));
  auto second = client.write(std::string(10000, 's'));  // several of Beast's write pieces
  ASSERT_TRUE(client.runUntil([&] { return second->has_value(); }));
  EXPECT_FALSE(**first);
  EXPECT_FALSE(**second);
  EXPECT_FALSE(client.layer().settled());
  // A ping meanwhile is answered by Beast; its pong gathers behind them.
  peer->sendPing("p1");
  ASSERT_TRUE(client.runUntil([&] { return client.pingsSeen == 1; }));
  client.runUntil([] { return false; }, 50ms);
  EXPECT_TRUE(peer->waitForMessages(1, 200ms).empty()) << "a gathered frame left on its own";
  EXPECT_TRUE(peer->pongs().empty());

  // The run's last answer takes everything with it and ends once it is out.
  client.layer().gather(false);
  auto third = client.write("third");
  ASSERT_TRUE(client.runUntil([&] { return third->has_value(); }));
  EXPECT_FALSE(**third);
  EXPECT_TRUE(client.layer().settled());
  auto got = peer->waitForMessages(3, 10s);
  EXPECT_EQ(got, (std::vector<std::string>{"first", std::string(10000, 's'), "third"}));
  for (int i = 0; i < 100 && peer->pongs().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto pongs = peer->pongs();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload, "p1");
  EXPECT_EQ(pongs[0].afterMessages, 2u) << "the pong left ahead of the frames written before it";

  // Outside a run a ping is answered at once.
  peer->sendPing("p2");
  ASSERT_TRUE(client.runUntil([&] { return peer->pongs().size() == 2; }));
  EXPECT_EQ(peer->pongs()[1].payload, "p2");

  // A close while an answer waits: the answer, then the close frame, then
  // the relay's answer and the teardown, all clean.
  client.layer().gather(true);
  auto last = client.write("last");
  std::optional<beast::error_code> closed;
  client.ws().async_close(websocket::close_code::normal, [&](beast::error_code ec) { closed = ec; });
  client.runUntil([] { return false; }, 50ms);
  EXPECT_FALSE(closed.has_value()) << "the close ended before its frame left";
  client.layer().flush([](beast::error_code) {});
  ASSERT_TRUE(client.runUntil([&] { return closed.has_value(); }));
  EXPECT_TRUE(last->has_value() && !**last);
  EXPECT_FALSE(*closed) << closed->message();
  EXPECT_TRUE(peer->waitClosed(10s));
  EXPECT_EQ(peer->messages().size(), 4u);
  EXPECT_EQ(peer->messages().back(), "last");
}

// The relay closes while an answer waits: Beast's reply to the close gathers
// behind it, and the teardown writes both before it shuts the socket, so
// that the relay's close handshake ends cleanly.
template <class WS>
void closedByRelay(Client<WS>& client, test::TunnelRelay& tunnel, const std::string& url) {
  auto peer = connect(client, tunnel, url);
  ASSERT_TRUE(peer);
  client.layer().gather(true);
  auto waiting = client.write("waiting");
  ASSERT_TRUE(client.runUntil([&] { return waiting->has_value(); }));
  peer->closeWith(1000, "bye");
  ASSERT_TRUE(client.runUntil([&] { return client.readEnded.has_value(); }));
  EXPECT_EQ(*client.readEnded, websocket::error::closed) << client.readEnded->message();
  for (int i = 0; i < 500 && !peer->closeOutcome(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(peer->closeOutcome().has_value());
  EXPECT_EQ(*peer->closeOutcome(), "") << "the relay's close handshake failed";
  EXPECT_TRUE(client.layer().settled());
}

// Reads go through the layer's buffer (small ones) or straight into the
// message (the rest of a large frame, with the socket's low-water mark
// raised): messages of many sizes, in frames of a few KiB and in one frame
// each, with a ping among them, arrive whole and in order, and a small
// message after the large ones arrives at once (the mark is back down).
template <class WS>
void readsWhole(Client<WS>& client, test::TunnelRelay& tunnel, const std::string& url) {
  auto peer = connect(client, tunnel, url);
  ASSERT_TRUE(peer);
  std::vector<std::string> sent;
  for (std::size_t size : {1u, 1536u, 4097u, 70000u, 300000u, 1600000u}) {
    for (bool whole : {false, true}) {
      std::string text(size, '\0');
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + sent.size()) % 26);
      peer->sendInWholeFrames(whole);
      peer->send(text);
      sent.push_back(std::move(text));
    }
    if (size == 70000u) peer->sendPing("among them");
  }
  ASSERT_TRUE(client.runUntil([&] { return client.received.size() == 1 + sent.size(); }, 30s));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(client.received[i + 1] == sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
  }
  EXPECT_EQ(client.pingsSeen, 1);
  peer->send("after");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.runUntil([&] { return client.received.size() == 2 + sent.size(); }, 5s))
      << "a small message waited for more bytes";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(client.received.back(), "after");
}

// A TLS client that trusts the relay's own certificate.
net::ssl::context trusting(const test::TestRelay& relay) {
  net::ssl::context tls(net::ssl::context::tls_client);
  const std::string pem = relay.certificatePEM();
  tls.add_certificate_authority(net::buffer(pem));
  return tls;
}

// Runs `check` over ws, against a relay of its own.
template <class Check>
void overWs(Check check) {
  test::TestRelay relay;
  test::TunnelRelay tunnel{relay};
  Client<PlainWebSocket> client;
  check(client, tunnel, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/tunnel/connect");
}

// The same over wss.
template <class Check>
void overWss(Check check) {
  test::TestRelay relay(test::TestRelay::Options{.tls = true});
  test::TunnelRelay tunnel{relay};
  auto tls = trusting(relay);
  Client<SecureWebSocket> client(tls);
  check(client, tunnel, "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/tunnel/connect");
}

TEST(GatheringStreamTest, GatheredFramesLeaveTogetherWholeAndInOrder) { overWs([](auto&&... a) { exercise(a...); }); }

TEST(GatheringStreamTest, GatheredFramesLeaveTogetherOverTLS) { overWss([](auto&&... a) { exercise(a...); }); }

TEST(GatheringStreamTest, ACloseFromTheRelayWhileAnAnswerWaitsEndsCleanly) { overWs([](auto&&... a) { closedByRelay(a...); }); }

TEST(GatheringStreamTest, ACloseFromTheRelayWhileAnAnswerWaitsEndsCleanlyOverTLS) {
  overWss([](auto&&... a) { closedByRelay(a...); });
}

TEST(GatheringStreamTest, MessagesOfEverySizeAndFramingArriveWhole) { overWs([](auto&&... a) { readsWhole(a...); }); }

TEST(GatheringStreamTest, MessagesOfEverySizeAndFramingArriveWholeOverTLS) { overWss([](auto&&... a) { readsWhole(a...); }); }

// A write that fails fails every later one and every flush the same way, so
// that nothing gathered is taken for sent.
TEST(GatheringStreamTest, AFailedWriteFailsWhatFollows) {
  test::TestRelay relay;
  test::TunnelRelay tunnel{relay};
  Client<PlainWebSocket> client;
  ASSERT_TRUE(client.dial("ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/tunnel/connect"));
  client.layer().gather(true);
  auto gathered = client.write("gathered");
  ASSERT_TRUE(client.runUntil([&] { return gathered->has_value(); }));
  beast::error_code ignored;
  beast::get_lowest_layer(client.ws()).socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  std::optional<beast::error_code> flushed;
  client.layer().flush([&](beast::error_code ec) { flushed = ec; });
  ASSERT_TRUE(client.runUntil([&] { return flushed.has_value(); }));
  EXPECT_TRUE(*flushed);
  auto later = client.write("later");
  ASSERT_TRUE(client.runUntil([&] { return later->has_value(); }));
  EXPECT_TRUE(**later);
  EXPECT_EQ(**later, *flushed);
}

}  // namespace
}  // namespace zv::tunnel
