// Tunnel benchmark: drives the real `zendrova listen` through the test relay.
//
// 1. Fan-out: N deliveries sent at once to a local server that holds each
//    one for a while; prints answers received, wall time, and the zendrova
//    process's peak RSS and peak thread count.
// 2. Throughput: deliveries kept 64 in flight against a local server that
//    answers at once; prints deliveries per second and median latency through
//    the tunnel, next to the same local server hit directly with 64 requests
//    in flight.
//
// Usage: tunnel_bench [fan-out count (10000)] [hold ms (2000)] [throughput count (5000)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/forwarder.h"
#include "support/child_process.h"
#include "support/local_target.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

using namespace zv::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long procStatusValue(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct Setup {
  TestRelay relay;
  TunnelRelay tunnel{relay};
  LocalTarget local;
  IsolatedHome home;
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<TunnelPeer> peer;

  bool start() {
    storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
    child = std::make_unique<ChildProcess>(
        ZV_BINARY,
        std::vector<std::string>{"listen", "--host", "127.0.0.1", "--port", std::to_string(local.port())},
        home.env());
    peer = tunnel.waitForPeer(0, 20s);
    return peer != nullptr;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fanOut(int count, int holdMs) {
  Setup s;
  s.local.setHandler([holdMs](const RecordedRequest&) {
    return LocalAnswer{200, {}, "ok", std::chrono::milliseconds(holdMs)};
  });
  if (!s.start()) {
    std::puts("fan-out: no tunnel connection");
    return;
  }
  std::atomic<int> answers{0};
  s.peer->setOnMessage([&](const std::string& m) {
    if (m.find("\"deliver_resp\"") != std::string::npos) ++answers;
  });
  long peakThreads = 0;
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    s.peer->send(deliverMessage("d" + std::to_string(i), "POST", "/hold", "{}").dump());
  }
  while (answers < count && Clock::now() - started < 300s) {
    peakThreads = std::max(peakThreads, procStatusValue(s.child->pid(), "Threads"));
    std::this_thread::sleep_for(20ms);
  }
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  long rssKb = procStatusValue(s.child->pid(), "VmHWM");
  std::printf("fan-out: %d deliveries held %d ms each: %d answered in %.2f s; zendrova peak RSS %.1f MiB, "
              "peak threads %ld\n",
              count, holdMs, answers.load(), wall, static_cast<double>(rssKb) / 1024.0, peakThreads);
}

void throughput(int count) {
  Setup s;
  if (!s.start()) {
    std::puts("throughput: no tunnel connection");
    return;
  }
  constexpr int kInFlight = 64;
  std::mutex m;
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<double> latencies;
  std::atomic<int> sent{0}, done{0};
  auto sendOne = [&] {
    int i = sent++;
    if (i >= count) return;
    std::string id = "t" + std::to_string(i);
    {
      std::lock_guard lock(m);
      sentAt[id] = Clock::now();
    }
    s.peer->send(deliverMessage(id, "POST", "/fast", "{}").dump());
  };
  s.peer->setOnMessage([&](const std::string& raw) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "deliver_resp") return;
    {
      std::lock_guard lock(m);
      auto it = sentAt.find(j.value("delivery_id", ""));
      if (it != sentAt.end()) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      }
    }
    ++done;
    sendOne();
  });
  auto started = Clock::now();
  for (int i = 0; i < kInFlight; ++i) sendOne();
  while (done < count && Clock::now() - started < 120s) std::this_thread::sleep_for(5ms);
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  {
    std::lock_guard lock(m);
    std::printf("through the tunnel: %d deliveries, 64 in flight: %.0f/s, median latency %.2f ms\n", done.load(),
                done / wall, median(latencies));
  }

  // The same local server, hit directly.
  zv::daemon::LocalForwarder direct;
  std::mutex dm;
  std::vector<double> directLat;
  std::atomic<int> dsent{0}, ddone{0};
  std::function<void()> directOne = [&] {
    int i = dsent++;
    if (i >= count) return;
    auto t0 = Clock::now();
    zv::daemon::ForwardRequest req;
    req.method = "POST";
    req.target = "http://127.0.0.1:" + std::to_string(s.local.port());
    req.path = "/fast";
    req.body = "{}";
    direct.submit(req, [&, t0](zv::daemon::ForwardResult) {
      {
        std::lock_guard lock(dm);
        directLat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ++ddone;
      directOne();
    });
  };
  started = Clock::now();
  for (int i = 0; i < kInFlight; ++i) directOne();
  while (ddone < count && Clock::now() - started < 120s) std::this_thread::sleep_for(5ms);
  wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::lock_guard lock(dm);
  std::printf("local server directly: %d requests, 64 in flight: %.0f/s, median latency %.2f ms\n", ddone.load(),
              ddone / wall, median(directLat));
  direct.stop();
}

}  // namespace

int main(int argc, char** argv) {
  int fanCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  int holdMs = argc > 2 ? std::atoi(argv[2]) : 2000;
  int tputCount = argc > 3 ? std::atoi(argv[3]) : 5000;
  fanOut(fanCount, holdMs);
  throughput(tputCount);
  return 0;
}
