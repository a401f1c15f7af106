// What the delivery history and the inspector page cost `zendrova listen`:
// the same deliveries through three `listen` processes started side by side,
//   off:     --no-history --no-inspect
//   on:      history and page on (the defaults), nobody watching the page
//   watched: history and page on, one page open (an event stream reading
//            every new delivery)
// measured in alternating order for a few rounds, because the machine is
// noisy; each figure is the median over the rounds. Prints:
//
// 1. deliveries/s at 64 in flight, and on ÷ off, watched ÷ off; the CPU
//    time each listen spends per delivery there
// 2. latency at 1 in flight, p50 and p99, and what on and watched add to off
// 3. each listen's CPU per delivery over all rounds, the history's writes
//    included, and any deliveries the history dropped
//
// Usage: history_overhead_bench [rounds (7)] [throughput count (4000)] [latency count (1000)]
//                               [body bytes (2048)] [history rows] [history MiB]
// The last two raise the history's caps above their defaults for on and
// watched (--history-size, --history-max-mb).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "listen_driver.h"
#include "proc_stats.h"

using namespace zv::bench;

namespace {

// An open inspector page, as far as the server can tell: an event stream
// read to the end. Counts the deliveries it was told about.
class PageWatcher {
 public:
  // `secret`: the page's owner secret, without which it answers 401.
  PageWatcher(int port, const std::string& secret) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAccept: text/event-stream\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return;
    reader_ = std::thread([this] {
      std::string tail;
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_ += n;
        tail.append(buf, static_cast<std::size_t>(n));
        // Events are counted by their "data:" lines; the tail keeps a line cut by a read.
        std::size_t at = 0;
        while ((at = tail.find("\ndata:", at)) != std::string::npos) {
          ++events_;
          at += 6;
        }
        tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
      }
    });
  }
  ~PageWatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  PageWatcher(const PageWatcher&) = delete;
  PageWatcher& operator=(const PageWatcher&) = delete;
  long events() const { return events_; }
  long bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  std::atomic<long> events_{0}, bytes_{0};
  std::thread reader_;
};

// The port in "Inspector: http://127.0.0.1:PORT" on listen's standard error.
int inspectorPort(const zv::test::ChildProcess& child) {
  if (!child.waitForErr("Inspector: http://", std::chrono::seconds(10))) return 0;
  const std::string err = child.err();
  auto at = err.find("Inspector: http://");
  at = err.find(':', at + 18);
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + 1);
}

struct Config {
  const char* name = "";
  std::vector<std::string> flags;
  bool watch = false;
  ListenSetup setup;
  std::unique_ptr<PageWatcher> watcher;
  std::vector<double> rates, p50s, p99s;
  std::vector<double> cpuPerDelivery;  // listen's ms of CPU per delivery at 64 in flight
  int sent = 0;  // for unique delivery ids
  double cpuAtStart = 0;  // after the warm-up
  long delivered = 0;     // in the rounds
};

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

std::string realisticBody(std::size_t bytes) {
  std::string body = R"({"id":"evt_1NZ8mPLkdIwHu7ix0a3ZwGjB","object":"event","type":"invoice.payment_succeeded",)"
                     R"("created":1700000000,"livemode":false,"data":{"object":{"lines":[)";
  for (int i = 0; body.size() + 80 < bytes; ++i) {
    body += (i ? "," : "") + std::string(R"({"id":"il_)") + std::to_string(100000 + i) +
            R"(","amount":1999,"currency":"eur","description":"Plan seat"})";
  }
  body += "]}}}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = arg(1, 7), throughputCount = arg(2, 4000), latencyCount = arg(3, 1000);
  const std::string body = realisticBody(static_cast<std::size_t>(arg(4, 2048)));
  const DeliverTemplate msg("/webhooks/stripe", body);

  // The page on a port of its own, never a default another run may hold.
  std::vector<std::unique_ptr<Config>> configs;
  auto add = [&](const char* name, std::vector<std::string> flags, bool watch) {
    configs.push_back(std::make_unique<Config>());
    configs.back()->name = name;
    configs.back()->flags = std::move(flags);
    configs.back()->watch = watch;
  };
  add("off", {"--no-history", "--no-inspect"}, false);
  std::vector<std::string> history = {"--inspect-addr", "127.0.0.1:0"};
  if (argc > 5) history.insert(history.end(), {"--history-size", argv[5]});
  if (argc > 6) history.insert(history.end(), {"--history-max-mb", argv[6]});
  add("on", history, false);
  add("watched", history, true);
  for (auto& c : configs) {
    if (!c->setup.start(0, c->flags)) {
      std::printf("%s: no tunnel connection\n%s", c->name, c->setup.child ? c->setup.child->err().c_str() : "");
      return 1;
    }
    if (c->watch) {
      const int port = inspectorPort(*c->setup.child);
      if (port == 0) return (void)std::printf("watched: no inspector address\n"), 1;
      std::string secret;
      if (std::FILE* f = std::fopen(c->setup.home.localAppData.file("zv/inspect_secret").c_str(), "rb")) {
        char buf[256];
        secret.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
      }
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
      if (secret.empty()) return (void)std::printf("watched: no page secret\n"), 1;
      c->watcher = std::make_unique<PageWatcher>(port, secret);
    }
    // Warm-up: connections to the local server, and a history that is full
    // (1,000 rows by default), so that every write also drops the oldest.
    throughTunnel(c->setup, 1200, 64, msg, "w");
    c->setup.local.forgetRequests();
  }

  for (auto& c : configs) c->cpuAtStart = cpuMs(c->setup.child->pid());
  const std::string caps = argc > 5 ? std::string(argv[5]) + " rows, " + (argc > 6 ? argv[6] : "50") + " MiB"
                                    : "default (1000 rows, 50 MiB)";
  std::printf("history and page cost: %d rounds, order rotated; bodies %zu bytes; history caps %s; medians over "
              "the rounds; load average %s\n",
              rounds, body.size(), caps.c_str(), loadAverages().c_str());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < configs.size(); ++k) {
      auto& c = *configs[(k + static_cast<std::size_t>(round)) % configs.size()];
      const double cpuBefore = cpuMs(c.setup.child->pid());
      auto t = throughTunnel(c.setup, throughputCount, 64, msg, "r" + std::to_string(c.sent++) + "-");
      c.rates.push_back(t.done / t.seconds);
      c.cpuPerDelivery.push_back((cpuMs(c.setup.child->pid()) - cpuBefore) / std::max(t.done, 1));
      c.delivered += t.done;
      auto l = throughTunnel(c.setup, latencyCount, 1, msg, "r" + std::to_string(c.sent++) + "-");
      c.p50s.push_back(percentile(l.latencies, 0.5));
      c.p99s.push_back(percentile(l.latencies, 0.99));
      c.delivered += l.done;
      c.setup.local.forgetRequests();
      // The history writes once deliveries pause (at the latest a second
      // after the first waiting one): let this process finish before the
      // next one is measured on the same processors.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  }

  const Config& off = *configs[0];
  for (const auto& c : configs) {
    std::printf("  %-8s throughput %7.0f/s (rounds %s)  CPU %.3f ms/delivery  latency p50 %.3f ms  p99 %.3f ms\n",
                c->name, median(c->rates),
                [&] {
                  std::string s;
                  for (double r : c->rates) s += (s.empty() ? "" : " ") + std::to_string(static_cast<int>(r));
                  return s;
                }()
                    .c_str(),
                median(c->cpuPerDelivery), median(c->p50s), median(c->p99s));
  }
  for (std::size_t i = 1; i < configs.size(); ++i) {
    const Config& c = *configs[i];
    std::printf("1 throughput, 64 in flight, %d deliveries: %s %.0f/s ÷ off %.0f/s = ratio %.3f\n", throughputCount,
                c.name, median(c.rates), median(off.rates), median(c.rates) / median(off.rates));
    std::printf("2 latency, 1 in flight, %d deliveries: %s adds p50 %+.3f ms, p99 %+.3f ms to off\n", latencyCount,
                c.name, median(c.p50s) - median(off.p50s), median(c.p99s) - median(off.p99s));
  }
  // The history's writes wait for a lull, so the throughput rounds above
  // may not carry them: this is what each listen spent in all, and the
  // deliveries its history could not keep.
  for (const auto& c : configs) {
    c->setup.child->waitForErr("\x01never", std::chrono::milliseconds(1500));  // lets the last writes finish
    // listen's "[service] history: N deliveries not recorded ..." lines
    const std::string out = c->setup.child->out();
    long dropped = 0;
    for (auto at = out.find("history: "); at != std::string::npos; at = out.find("history: ", at + 1)) {
      const auto end = out.find('\n', at);
      if (out.substr(at, end - at).find("not recorded") != std::string::npos) dropped += std::atol(out.c_str() + at + 9);
    }
    std::printf("3 %-8s CPU over all rounds, writes included: %.3f ms per delivery; %ld deliveries, %ld not recorded\n",
                c->name,
                (cpuMs(c->setup.child->pid()) - c->cpuAtStart) / static_cast<double>(std::max(c->delivered, 1L)),
                c->delivered, dropped);
  }
  if (configs[2]->watcher) {
    std::printf("  the watching page received %ld events (%.1f MiB)\n", configs[2]->watcher->events(),
                static_cast<double>(configs[2]->watcher->bytes()) / (1 << 20));
  }
  std::printf("load average at the end %s\n", loadAverages().c_str());
  return 0;
}
