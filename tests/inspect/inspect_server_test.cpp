/*
 * Starts a real InspectServer on the loopback address and talks to it over plain sockets,
 * comparing status lines, headers and event text as they arrive. The server works on a thread of
 * its own, while a RawClient runs its io_context just inside its waiting calls. startServer and
 * request() share kSecret, so a request passes the credential check unless it is made anonymous.
 * Records added to the source from the test's thread reach open event streams through the server.
 */
#include "inspect/inspect_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

#include "base/platform/platform.h"
#include "inspect/memory_delivery_source.h"
#include "support/thread_count.h"

namespace zv::inspect {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// An upper bound and not a delay: a wait ends as soon as its condition holds, so a passing test
// seldom comes near it.
constexpr auto kWait = std::chrono::seconds(10);

// A raw client, so that the tests see exactly what goes over the wire.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  // Everything received up to and including `marker`; empty when the
  // connection ended or the time ran out first.
  std::string readUntil(const std::string& marker) {
    std::string out;
    bool done = false;
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), marker, [&](boost::system::error_code ec, std::size_t n) {
      done = true;
      if (!ec) {
        // The read may take in more than asked; `n` ends at the marker and the rest stays in
        // buffer_. If two events arrive together, the first call returns one and the next call
        // finds the other already there.
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
      }
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    ioc_.restart();
    ioc_.run_for(kWait);
    // The handler refers to locals of this function. After a time-out the read is cancelled and
    // the loop run once more, so that the handler has finished before those locals go away.
    if (!done) socket_.cancel();
    ioc_.restart();
    ioc_.run_for(kWait);
    return out;
  }
  // True when the server closes the connection within the wait.
  bool closedByServer() {
    bool closed = false;
    std::array<char, 256> scratch{};
    std::function<void()> readMore = [&] {
      socket_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code ec, std::size_t) {
        if (ec) closed = true;
        else readMore();
      });
    };
    readMore();
    ioc_.restart();
    ioc_.run_for(kWait);
    if (!closed) socket_.cancel();
    ioc_.restart();
    ioc_.run_for(kWait);
    return closed;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string buffer_;
};

const std::string kSecret(64, 'c');

// A request of the page's owner (its cookie); `anonymous` leaves it out.
std::string request(unsigned short port, const std::string& line, const std::string& extra = "", bool anonymous = false) {
  // The host has to name the port actually in use, which is known only at run time. `extra` must
  // consist of whole lines ending in CR LF, as the last CR LF added here closes the head.
  return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (anonymous ? "" : "Cookie: zv_inspector=" + kSecret + "\r\n") + extra + "\r\n";
}

DeliveryRecord record(std::string path) {
  DeliveryRecord r;
  r.method = "POST";
  r.path = std::move(path);
  r.status = 200;
  return r;
}

// Port 0 lets the system pick a free port, so tests do not collide. Port and secret in `options`
// are overwritten and the other settings kept. A failed start is reported here and gives null, so
// callers assert on the result before using it.
std::unique_ptr<InspectServer> startServer(MemoryDeliverySource& source, ServerOptions options = {}) {
  options.port = 0;
  options.secret = kSecret;
  auto server = InspectServer::start(source, std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

TEST(InspectServerTest, ServesThePageWithItsSecurityHeaders) {
  MemoryDeliverySource source;
  auto server = startServer(source);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");

  RawClient client(server->port());
  client.send(request(server->port(), "GET /"));
  const std::string head = client.readUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Security-Policy: default-src 'none'; script-src 'nonce-"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(head.find("Access-Control"), std::string::npos);

  RawClient rebound(server->port());
  rebound.send("GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server->port()) + "\r\n\r\n");
  EXPECT_TRUE(rebound.readUntil("\r\n").starts_with("HTTP/1.1 403"));
}

TEST(InspectServerTest, StreamsNewDeliveriesAndResumesAfterAReconnect) {
  MemoryDeliverySource source;
  auto server = startServer(source);
  ASSERT_TRUE(server);
  {
    RawClient stream(server->port());
    stream.send(request(server->port(), "GET /api/events"));
    // Waiting for the hello makes sure that the stream is open before the record is added. It also
    // takes the head out of the buffer, so the next read starts at the event.
    const std::string head = stream.readUntil("event: hello\ndata: {}\n\n");
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    source.add(record("/first"));
    const std::string event = stream.readUntil("\n\n");
    EXPECT_NE(event.find("id: 1\nevent: delivery\n"), std::string::npos) << event;
    EXPECT_NE(event.find("\"path\":\"/first\""), std::string::npos) << event;
  }
  // Two deliveries while the page was away: it gets both when it comes back.
  source.add(record("/second"));
  source.add(record("/third"));
  // The stream is fed through the server's thread; a new stream that opens
  // after the events were logged sees them (a hello with id 3).
  for (int i = 0; i < 100; ++i) {
    // A probe that comes too early sees a lower id and is dropped, and the next one asks again, up
    // to 100 times.
    RawClient probe(server->port());
    probe.send(request(server->port(), "GET /api/events"));
    if (probe.readUntil("event: hello\ndata: {}\n\n").find("id: 3\n") != std::string::npos) break;
  }
  RawClient resumed(server->port());
  // This is the header a browser's EventSource sends when it reconnects. It names the last event
  // seen, so 2 and 3 are due.
  resumed.send(request(server->port(), "GET /api/events", "Last-Event-ID: 1\r\n"));
  // Reading up to the start of event 3 returns all that came before it, event 2 included. The data
  // of event 3 is left for the next read.
  const std::string missed = resumed.readUntil("id: 3\nevent: delivery\n");
  EXPECT_NE(missed.find("id: 2\nevent: delivery\n"), std::string::npos) << missed;
  EXPECT_NE(resumed.readUntil("\n\n").find("/third"), std::string::npos);
}

TEST(InspectServerTest, CapsUntrustedClients) {
  MemoryDeliverySource source;
  ServerOptions options;
  options.maxConnections = 2;
  options.headerTimeout = std::chrono::milliseconds(300);
  options.maxHeaderBytes = 1024;
  auto server = startServer(source, options);
  ASSERT_TRUE(server);

  RawClient big(server->port());
  // The filler alone is four times the 1024 bytes allowed.
  big.send(request(server->port(), "GET /", "X-Filler: " + std::string(4096, 'x') + "\r\n"));
  EXPECT_TRUE(big.readUntil("\r\n").starts_with("HTTP/1.1 431")) << "oversized headers are refused";

  // Clients that send no (or only part of a) request are dropped after the
  // header time-out.
  RawClient idle1(server->port());
  RawClient idle2(server->port());
  idle1.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(idle1.closedByServer());
  EXPECT_TRUE(idle2.closedByServer());
}

TEST(InspectServerTest, ANewConnectionPushesOutTheOldestIdleOne) {
  MemoryDeliverySource source;
  ServerOptions options;
  options.maxConnections = 2;
  auto server = startServer(source, options);
  ASSERT_TRUE(server);
  RawClient idle1(server->port());
  RawClient idle2(server->port());
  idle2.send("GET / HTTP/1.1\r\n");  // a slow one, half a request
  RawClient page(server->port());
  // This is the third connection under a cap of two, and it gets its answer, so room was made for
  // it in place of a refusal.
  page.send(request(server->port(), "GET /api/status"));
  EXPECT_TRUE(page.readUntil("\r\n").starts_with("HTTP/1.1 200")) << "the cap never keeps the page out";
  EXPECT_TRUE(idle1.closedByServer()) << "the longest waiting gave way";
}

TEST(InspectServerTest, ANewEventStreamEndsTheOldestBeyondTheCap) {
  MemoryDeliverySource source;
  ServerOptions options;
  options.maxStreams = 2;
  // Lower than the number of streams on purpose: if streams counted as request connections, the
  // second one would already be over this cap.
  options.maxConnections = 1;
  auto server = startServer(source, options);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(server->port()));
    streams.back()->send(request(server->port(), "GET /api/events"));
    // Each stream is established before the next one opens, which settles which is the oldest. A
    // time-out returns an empty string and fails here.
    ASSERT_NE(streams.back()->readUntil("event: hello\ndata: {}\n\n").find("200 OK"), std::string::npos);
  }
  EXPECT_TRUE(streams[0]->closedByServer());
  // Streams do not take the request connections' room.
  RawClient page(server->port());
  page.send(request(server->port(), "GET /api/deliveries"));
  EXPECT_TRUE(page.readUntil("\r\n").starts_with("HTTP/1.1 200"));
  source.add(record("/after"));
  // The newest stream still receives events after the cap was reached.
  EXPECT_NE(streams[2]->readUntil("\n\n").find("/after"), std::string::npos);
}

TEST(InspectServerTest, AnsweresNothingButTheLockedPageWithoutTheSecret) {
  MemoryDeliverySource source;
  source.add(record("/private"));
  auto server = startServer(source);
  ASSERT_TRUE(server);
  for (const std::string target : {"/", "/api/deliveries", "/api/deliveries/1", "/api/events", "/api/status"}) {
    RawClient client(server->port());
    // An answer without </html> would keep the second read waiting for the full ten seconds; with
    // the connection closed, it ends when the answer does.
    client.send(request(server->port(), "GET " + target, "Connection: close\r\n", true));
    const std::string head = client.readUntil("\r\n\r\n");
    // "/" may answer 200 with the locked page; the API paths give 401.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.1 401")) << target << ": " << head;
    EXPECT_EQ(head.find("text/event-stream"), std::string::npos) << target;
    const std::string rest = client.readUntil("</html>");
    EXPECT_EQ(rest.find("/private"), std::string::npos) << target;
    EXPECT_EQ(rest.find(kSecret), std::string::npos) << target;
  }
}

TEST(InspectServerTest, TakesTheNextPortWhenTheFirstIsBusy) {
  MemoryDeliverySource source;
  auto first = startServer(source);
  ASSERT_TRUE(first);
  ServerOptions options;
  // The port is held by `first`, which stays alive through the test. By default a busy port is a
  // starting point, and the server settles on another.
  options.port = first->port();
  auto second = InspectServer::start(source, options);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->port(), first->port());

  // With exactPort the same busy port is an error instead, and the message names the address so
  // that the user sees what is taken.
  options.exactPort = true;
  auto exact = InspectServer::start(source, options);
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().message().find("cannot listen on 127.0.0.1:"), std::string::npos) << exact.error().message();
}

using test::threadCount;

// Polls every 2 ms until `done` holds or the time is up. The last call after the loop catches a
// change that came during the final sleep. `done` is called many times, so it must not have
// effects of its own.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(InspectServerTest, ReplaysRunSideBySideOffThePagesLoopOnThreadsThatThenEnd) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  // The sender holds a replay until `open` is set. Waiting releases the mutex, so a second replay
  // can enter and raise `inside` to 2. The time limit lets a failing test end instead of hanging.
  MemoryDeliverySource source([&](DeliveryRecord& r) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return open; });
    r.status = 200;
  });
  source.add(record("/a"));
  auto server = startServer(source);
  ASSERT_TRUE(server);
  // Taken after the start, so the server's own thread is part of the base count. Where the count
  // is not above zero, the checks on it are skipped.
  const long idle = threadCount();
  const unsigned short port = server->port();
  auto replay = [&] {
    // A bearer token needs no origin, unlike the cookie. The two bytes {} are an edit that changes
    // nothing, and Content-Length has to match them.
    return "POST /api/deliveries/1/replay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + kSecret + "\r\nContent-Length: 2\r\n\r\n{}";
  };
  RawClient first(port), second(port);
  first.send(replay());
  second.send(replay());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return inside == 2; })) << "two replays at once";
  }
  // The page answers meanwhile: the replays wait elsewhere.
  RawClient other(port);
  other.send(request(port, "GET /api/status"));
  EXPECT_TRUE(other.readUntil("\r\n").starts_with("HTTP/1.1 200")) << "while two replays are held";
  if (idle > 0) {
    // One extra thread for each of the two held replays.
    EXPECT_EQ(threadCount(), idle + 2);
  }
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so a sender cannot test the flag and then miss the wake-up that
    // follows.
    open = true;
    cv.notify_all();
  }
  EXPECT_TRUE(first.readUntil("\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(second.readUntil("\r\n").starts_with("HTTP/1.1 200"));
  // No thread stays to wait for the next replay.
  if (idle > 0) {
    // The answers may arrive a little before the threads have ended, hence the polling.
    EXPECT_TRUE(eventually([&] { return threadCount() == idle; })) << threadCount() << " vs " << idle;
  }
}

#ifndef _WIN32
TEST(InspectServerTest, ItsLoopWatchesForStopRequestsInPlaceOfAThreadOfTheirOwn) {
  // Created before the first count, so that count includes the thread that watches for signals
  // while no server runs.
  platform::StopSignals signals;
  const long withSignals = threadCount();
  {
    MemoryDeliverySource source;
    auto server = startServer(source);
    ASSERT_TRUE(server);
    // The page's thread came and the signals' own went.
    if (withSignals > 0) {
      // One thread came and one went, so the total is unchanged.
      EXPECT_EQ(threadCount(), withSignals);
    }
    // Shows that the stop seen below comes from the signal raised next and was not there before.
    ASSERT_FALSE(signals.token().stop_requested());
    ::raise(SIGTERM);
    // The token is set from the server's loop on another thread, so it may lag behind raise().
    EXPECT_TRUE(eventually([&] { return signals.token().stop_requested(); }));
    EXPECT_EQ(signals.signal(), SIGTERM);
    // The page goes on serving.
    RawClient client(server->port());
    // A stop request is only noted in the token. The server keeps answering until its owner lets
    // go of it.
    client.send(request(server->port(), "GET /api/status"));
    EXPECT_TRUE(client.readUntil("\r\n").starts_with("HTTP/1.1 200"));
  }
}
#endif

}  // namespace
}  // namespace zv::inspect
