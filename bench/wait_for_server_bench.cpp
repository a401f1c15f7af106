// `listen --wait-for-server` while the local server goes away: webhooks sent
// through the test relay at a steady rate to the real `zendrova listen`,
// whose local server (on one fixed port) is stopped and started again.
// Three runs:
//   short   — the server stopped for a few seconds mid-stream: every webhook
//             should be delivered once, the relay getting the real answer
//             for each, none held;
//   long    — the server down for a minute: those whose 30 s ran out are
//             answered as failed and held; every webhook should reach the
//             server once after it is back, in arrival order, soon after;
//   restart — deliveries held when `listen` is stopped (killed) are
//             delivered after it starts again.
// Prints per run: webhooks sent, answers by kind, requests the server got
// (and how many were duplicates, missing, out of order), held and
// redelivered console lines, and the time from the server's return (or the
// restart) to the last delivery.
//
// Usage: wait_for_server_bench [rate per s (50)] [short outage s (3)] [long outage s (60)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/local_target.h"
#include "support/program_paths.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

using namespace zv::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int arg(int argc, char** argv, int i, int def) { return argc > i ? std::atoi(argv[i]) : def; }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The local server's side: every request by the number in its body, across
// stops and starts.
struct Received {
  std::mutex m;
  std::vector<int> order;
  std::map<int, Clock::time_point> at;  // first arrival of each
  Clock::time_point last{};
  LocalTarget::Handler handler() {
    return [this](const RecordedRequest& r) {
      std::lock_guard lock(m);
      order.push_back(std::atoi(r.body.c_str()));
      last = Clock::now();
      at.try_emplace(order.back(), last);
      return LocalAnswer{200, {}, "ok " + r.body};
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return order.size();
  }
};

// The relay's side: the answer to each webhook.
struct Answers {
  std::mutex m;
  std::map<int, int> status;  // webhook -> status_code
  void attach(TunnelPeer& p) {
    p.setOnMessage([this](const std::string& raw) {
      auto j = nlohmann::json::parse(raw, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "deliver_resp") return;
      std::string id = j.value("delivery_id", "");
      std::lock_guard lock(m);
      status[std::atoi(id.c_str() + 1)] = j.value("status_code", -1);
    });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return status.size();
  }
};

struct Run {
  TestRelay relay;
  TunnelRelay tunnel{relay};
  IsolatedHome home;
  std::uint16_t port = 0;
  Received received;
  Answers answers;
  std::unique_ptr<LocalTarget> server;
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<TunnelPeer> peer;
  std::size_t peers = 0;

  Run() {
    port = quietPort();
    storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
  }
  bool startListen() {
    child = std::make_unique<ChildProcess>(
        ZV_BINARY,
        std::vector<std::string>{"listen", "--host", "127.0.0.1", "--port", std::to_string(port), "--no-inspect",
                                 "--wait-for-server", "--hold-max", "10000"},
        home.env());
    peer = tunnel.waitForPeer(peers++, 20s);
    if (peer) answers.attach(*peer);
    return peer != nullptr;
  }
  // Sockets of the stopped server's connections may hold the port a moment longer.
  void startServer() {
    for (int attempt = 0;; ++attempt) {
      try {
        server = std::make_unique<LocalTarget>(received.handler(), port);
        return;
      } catch (const std::exception& e) {
        if (attempt == 0) {
          std::printf("(port %u busy: %s)\n", port, e.what());
          std::fflush(stdout);
          std::system(("ss -tanp | grep ':" + std::to_string(port) + " ' | head -5").c_str());
        }
        if (attempt > 100) throw;
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  void stopServer() { server.reset(); }
  void send(int n) { peer->send(deliverMessage("w" + std::to_string(n), "POST", "/orders", std::to_string(n)).dump()); }

  // Sends `count` webhooks at `rate` per second, calling `at(i)` before each.
  template <class F>
  void stream(int count, int rate, F at) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      at(i);
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
      send(i);
    }
  }

  void report(const char* name, int sent, double returnToLast) {
    std::lock_guard lock(received.m);
    std::map<int, int> seen;
    for (int n : received.order) ++seen[n];
    int duplicates = 0, missing = 0;
    for (int i = 0; i < sent; ++i) {
      auto it = seen.find(i);
      if (it == seen.end()) {
        ++missing;
      } else if (it->second > 1) {
        duplicates += it->second - 1;
      }
    }
    int outOfOrder = 0;
    for (std::size_t i = 1; i < received.order.size(); ++i) outOfOrder += received.order[i] < received.order[i - 1];
    std::map<int, int> byStatus;
    {
      std::lock_guard a(answers.m);
      for (auto& [n, s] : answers.status) ++byStatus[s];
    }
    std::string statuses;
    for (auto& [s, n] : byStatus) statuses += (statuses.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(s);
    const std::string out = child ? child->out() : "";
    std::printf("%-8s sent %d; relay answers: %s; server got %zu (duplicates %d, missing %d, out of order %d); "
                "[waiting] %zu, [held] %zu, [redelivered] %zu, [given up] %zu; last delivery %.2f s after the %s\n",
                name, sent, statuses.c_str(), received.order.size(), duplicates, missing, outOfOrder,
                occurrences(out, "[waiting]"), occurrences(out, "[held]"), occurrences(out, "[redelivered]"),
                occurrences(out, "[given up]"), returnToLast, std::string(name) == "restart" ? "restart" : "return");
    std::fflush(stdout);
  }
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void shortOutage(int rate, int outage) {
  Run r;
  r.startServer();
  if (!r.startListen()) return (void)std::printf("short: no tunnel connection\n");
  const int count = rate * (outage + 6);
  Clock::time_point back{};
  r.stream(count, rate, [&](int i) {
    if (i == 3 * rate) r.stopServer();
    if (i == (3 + outage) * rate) {
      r.startServer();
      back = Clock::now();
    }
  });
  waitFor([&] { return r.answers.count() >= static_cast<std::size_t>(count); }, 60s);
  std::this_thread::sleep_for(1s);
  // Of the webhooks that came while the server was down, the last to reach it.
  double lastAfter = 0;
  {
    std::lock_guard lock(r.received.m);
    for (int i = 3 * rate; i < (3 + outage) * rate; ++i) {
      auto it = r.received.at.find(i);
      if (it != r.received.at.end()) lastAfter = std::max(lastAfter, std::chrono::duration<double>(it->second - back).count());
    }
  }
  r.report("short", count, lastAfter);
}

void longOutage(int rate, int outage) {
  Run r;
  if (!r.startListen()) return (void)std::printf("long: no tunnel connection\n");
  const int count = rate * outage;
  r.stream(count, rate, [](int) {});
  // The server is back right after the last webhook of the outage.
  r.startServer();
  const auto back = Clock::now();
  waitFor([&] { return r.received.count() >= static_cast<std::size_t>(count); }, 120s);
  std::this_thread::sleep_for(2s);
  double lastAfter = 0;
  {
    std::lock_guard lock(r.received.m);
    lastAfter = std::chrono::duration<double>(r.received.last - back).count();
  }
  r.report("long", count, lastAfter);
}

void restart(int rate) {
  Run r;
  if (!r.startListen()) return (void)std::printf("restart: no tunnel connection\n");
  const int count = rate * 2;
  r.stream(count, rate, [](int) {});
  // Answered as failed after their 30 s, held, and written to the history.
  waitFor([&] { return r.answers.count() >= static_cast<std::size_t>(count); }, 60s);
  waitFor([&] { return occurrences(r.child->out(), "[held]") >= static_cast<std::size_t>(count); }, 10s);
  std::this_thread::sleep_for(1500ms);
  r.child->kill();
  r.child->waitExit(5s);
  r.startServer();
  const auto restarted = Clock::now();
  if (!r.startListen()) return (void)std::printf("restart: no tunnel connection after the restart\n");
  waitFor([&] { return r.received.count() >= static_cast<std::size_t>(count); }, 60s);
  std::this_thread::sleep_for(1s);
  double lastAfter = 0;
  {
    std::lock_guard lock(r.received.m);
    lastAfter = std::chrono::duration<double>(r.received.last - restarted).count();
  }
  r.report("restart", count, lastAfter);
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = arg(argc, argv, 1, 50);
  const int shortSeconds = arg(argc, argv, 2, 3);
  const int longSeconds = arg(argc, argv, 3, 60);
  std::printf("wait_for_server_bench: %d webhooks/s, outages of %d s and %d s\n", rate, shortSeconds, longSeconds);
  shortOutage(rate, shortSeconds);
  longOutage(rate, longSeconds);
  restart(rate);
  return 0;
}
