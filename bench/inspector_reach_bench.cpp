// Whether the inspector page stays reachable while other local processes
// abuse its port, and whether deliveries notice. Runs the real `zendrova
// listen` (test relay, local server, page on a free port) and, for each of
// these, asks for a page `requests` times, one at a time, each on a new
// connection, timing from connect to the whole answer:
//   1. nothing else going on (the baseline)
//   2. 1,000 idle connections, reopened as soon as the server closes one
//   3. 80 slowloris connections, a header trickled a byte a second
//   4. 70 held event streams (with the secret), reopened when ended
// Beside each it sends deliveries through the tunnel one at a time and
// prints their p50 and p99, so that a slowed tunnel shows.
//   inspector_reach_bench [requests=40] [deliveries=300] [seconds of abuse before asking=3]
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <list>
#include <nlohmann/json.hpp>

#include "listen_driver.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const std::string& path) {
  auto r = zv::test::readWholeFile(path);
  return r;
}

// One page request on a fresh connection; milliseconds, or -1 when no
// whole answer came within 5 s.
double timedRequest(unsigned short port, const std::string& text) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  std::string answer;
  std::array<char, 8192> buf{};
  bool done = false;
  const auto start = Clock::now();
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      answer.append(buf.data(), n);
      if (ec) {
        done = answer.starts_with("HTTP/1.1 200");
        return;
      }
      readMore();
    });
  };
  socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(socket, asio::buffer(text), [&](boost::system::error_code w, std::size_t) {
      if (!w) readMore();
    });
  });
  ioc.run_for(std::chrono::seconds(5));
  if (!done) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Connections that an abusive local process keeps open, all on one thread.
class Abuse {
 public:
  enum class Kind { idle, slowloris, stream };
  Abuse(unsigned short port, Kind kind, int count, std::string streamRequest)
      : port_(port), kind_(kind), streamRequest_(std::move(streamRequest)) {
    for (int i = 0; i < count; ++i) conns_.emplace_back(ioc_);
    for (auto& c : conns_) open(c);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Abuse() {
    ioc_.stop();
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, 4096> buf{};
    std::size_t sent = 0;
  };

  void open(Conn& c) {
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.timer.cancel();
    c.sent = 0;
    c.socket.async_connect({asio::ip::make_address("127.0.0.1"), port_}, [this, &c](boost::system::error_code ec) {
      if (ec) return retry(c);
      if (kind_ == Kind::stream) {
        asio::async_write(c.socket, asio::buffer(streamRequest_), [this, &c](boost::system::error_code, std::size_t) { watch(c); });
      } else {
        watch(c);
        if (kind_ == Kind::slowloris) trickle(c);
      }
    });
  }
  void retry(Conn& c) {
    c.timer.expires_after(std::chrono::milliseconds(20));
    c.timer.async_wait([this, &c](boost::system::error_code ec) {
      if (!ec) open(c);
    });
  }
  // Reads until the server ends the connection, then opens it again.
  void watch(Conn& c) {
    c.socket.async_read_some(asio::buffer(c.buf), [this, &c](boost::system::error_code ec, std::size_t) {
      if (!ec) return watch(c);
      if (ec == asio::error::operation_aborted) return;
      ++reopened_;
      open(c);
    });
  }
  void trickle(Conn& c) {
    static const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'x');
    c.timer.expires_after(std::chrono::seconds(1));
    c.timer.async_wait([this, &c](boost::system::error_code ec) {
      if (ec) return;
      const char byte = header[c.sent++ % header.size()];
      asio::async_write(c.socket, asio::buffer(&byte, 1), [](boost::system::error_code, std::size_t) {});
      trickle(c);
    });
  }

  asio::io_context ioc_;
  unsigned short port_;
  Kind kind_;
  std::string streamRequest_;
  std::list<Conn> conns_;
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

struct Figures {
  int answered = 0;
  std::vector<double> ms;
};

Figures askPage(unsigned short port, const std::string& request, int n) {
  Figures f;
  for (int i = 0; i < n; ++i) {
    double ms = timedRequest(port, request);
    if (ms >= 0) {
      ++f.answered;
      f.ms.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 40;
  const int deliveries = argc > 2 ? std::atoi(argv[2]) : 300;
  const int settle = argc > 3 ? std::atoi(argv[3]) : 3;

  zv::bench::ListenSetup s;
  if (!s.start(0, {"--inspect-addr", "127.0.0.1:0"})) {
    std::fprintf(stderr, "listen did not connect\n");
    return 1;
  }
  if (!s.child->waitForErr("Inspector: ", std::chrono::seconds(20))) {
    std::fprintf(stderr, "no inspector: %s\n", s.child->err().c_str());
    return 1;
  }
  auto file = nlohmann::json::parse(readText(s.home.localAppData.file("zv/inspect.json")));
  const std::string address = file["address"];
  const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string secret = readText(s.home.localAppData.file("zv/inspect_secret"));
  const std::string host = "Host: " + address + "\r\n";
  const std::string pageRequest = "GET / HTTP/1.1\r\n" + host + "Cookie: zv_inspector=" + secret + "\r\nConnection: close\r\n\r\n";
  const std::string listRequest = "GET /api/deliveries?limit=100 HTTP/1.1\r\n" + host + "Authorization: Bearer " + secret +
                                  "\r\nConnection: close\r\n\r\n";
  const std::string streamRequest = "GET /api/events HTTP/1.1\r\n" + host + "Cookie: zv_inspector=" + secret + "\r\n\r\n";
  const zv::bench::DeliverTemplate msg("/bench", R"({"n":1})");
  int round = 0;

  std::printf("inspector reachability: %d page requests (GET / and GET /api/deliveries alternating) per case, "
              "%d deliveries at 1 in flight beside them\n\n",
              requests, deliveries);
  std::printf("%-34s %9s %9s %9s %9s %14s %14s %9s\n", "case", "answered", "p50 ms", "max ms", "<=1 s", "delivery p50",
              "delivery p99", "reopened");
  auto run = [&](const char* name, std::optional<Abuse::Kind> kind, int count) {
    std::unique_ptr<Abuse> abuse;
    if (kind) {
      abuse = std::make_unique<Abuse>(port, *kind, count, streamRequest);
      std::this_thread::sleep_for(std::chrono::seconds(settle));
    }
    zv::bench::LoadResult load;
    std::thread sender([&] { load = zv::bench::throughTunnel(s, deliveries, 1, msg, "r" + std::to_string(round) + "-"); });
    Figures a = askPage(port, pageRequest, requests / 2);
    Figures b = askPage(port, listRequest, requests - requests / 2);
    sender.join();
    ++round;
    a.answered += b.answered;
    a.ms.insert(a.ms.end(), b.ms.begin(), b.ms.end());
    const int within = static_cast<int>(std::count_if(a.ms.begin(), a.ms.end(), [](double v) { return v <= 1000; }));
    const double maxMs = a.ms.empty() ? 0 : *std::max_element(a.ms.begin(), a.ms.end());
    std::printf("%-34s %5d/%-3d %9.1f %9.1f %5d/%-3d %11.2f ms %11.2f ms %9d\n", name, a.answered, requests,
                zv::bench::percentile(a.ms, 0.5), maxMs, within, requests, zv::bench::percentile(load.latencies, 0.5),
                zv::bench::percentile(load.latencies, 0.99), abuse ? abuse->reopened() : 0);
    std::fflush(stdout);
  };
  run("baseline", std::nullopt, 0);
  run("1,000 idle connections", Abuse::Kind::idle, 1000);
  run("80 slowloris connections", Abuse::Kind::slowloris, 80);
  run("70 held event streams", Abuse::Kind::stream, 70);
  s.child->kill();
  return 0;
}
