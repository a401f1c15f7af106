// Tunnel benchmark: drives the real `zendrova listen` through the test relay
// against a local server on 127.0.0.1, and the same local server directly
// (curl multi in this process, the forwarder zendrova itself uses), side by
// side in one run. Prints one line per row:
//
// 1. throughput: deliveries/s through the tunnel ÷ direct, 64 in flight,
//    and zendrova's CPU time per delivery
//    1b: the same against a local server that spends 50 us (or the given) of processor
//    time on each request, one at a time (a single-threaded server doing
//    real work, as most development servers are)
//    1c: the same against a local server written in Node (when `node` is
//    installed), zendrova's CPU per delivery beside it
// 2. latency: added median and p99 at 1 in flight
// 3. fan-out: N deliveries held by the local server at once, with zendrova
//    started under a soft open-file limit of 1,024: answers, peak RSS, threads;
//    3b: the memory while all are held, before the first answer
// 4. 1 MiB request bodies, 8 in flight: bytes/s through the tunnel ÷ direct,
//    zendrova's CPU time per delivery; 4b: the same by thread, the tunnel's
//    own (the main thread) first
// 5. idle: zendrova's resident memory and threads after 5 s connected
// 6. small deliveries one at a time while 1 MiB ones keep 16 in flight
//    beside them: their latency, against the same alone
//
// The relay hands over a session key: deliveries are verified, answers
// signed. `listen` runs with its defaults, the history and the page on.
//
// Usage: tunnel_bench [fan-out count (10000)] [hold ms (2000)] [throughput count (5000)]
//                     [latency count (2000)] [1 MiB count (200)] [small beside big (500)]
//                     [1 MiB in flight beside them (16)] [1b: local server's us per request (50)]
//                     [4: 1 = the relay sends each message in one frame (0)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "listen_driver.h"
#include "proc_stats.h"

using namespace zv::test;
using namespace zv::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The relay signs, as the hosted one does: every delivery is verified and
// every answer signed.
const std::string benchKey(32, 'k');

struct Setup : ListenSetup {
  Setup() { sessionKey = benchKey; }
};

// 64 in flight through the tunnel, then straight at the same local server.
struct Throughput {
  double tunnel = 0, direct = 0;  // deliveries/s
  double cpuUs = 0;               // zendrova's CPU time per delivery
};

Throughput throughputOf(Setup& s, int count, const std::string& path) {
  DeliverTemplate msg(path, "{}", benchKey);
  throughTunnel(s, std::min(count, 500), 64, msg);  // warm-up
  const double cpu0 = cpuMs(s.child->pid());
  auto t = throughTunnel(s, count, 64, msg);
  const double cpu = cpuMs(s.child->pid()) - cpu0;
  auto d = forwardLoad(s.target(), "/direct", count, 64, "{}");
  return {t.done / t.seconds, d.done / d.seconds, t.done > 0 ? cpu * 1000.0 / t.done : 0.0};
}

void throughputRow(int count) {
  Setup s;
  if (!s.start()) return (void)std::puts("1 throughput: no tunnel connection");
  auto r = throughputOf(s, count, "/fast");
  std::printf("1 throughput, 64 in flight, %d deliveries: tunnel %.0f/s, direct %.0f/s, ratio %.2f; zendrova CPU "
              "%.0f us per delivery\n",
              count, r.tunnel, r.direct, r.tunnel / r.direct, r.cpuUs);
}

void busyServerRow(int count, int busyUs) {
  const auto work = std::chrono::microseconds(busyUs);
  Setup s;
  s.local.setHandler([work](const RecordedRequest&) {
    const auto until = Clock::now() + work;
    while (Clock::now() < until) {
    }
    return LocalAnswer{200, {}, "ok"};
  });
  if (!s.start()) return (void)std::puts("1b throughput: no tunnel connection");
  auto r = throughputOf(s, count, "/busy");
  std::printf("1b throughput, 64 in flight, %d deliveries, local server busy %d us per request: tunnel %.0f/s, direct "
              "%.0f/s, ratio %.2f\n",
              count, busyUs, r.tunnel, r.direct, r.tunnel / r.direct);
}

void nodeServerRow(int count) {
  if (!std::filesystem::exists("/usr/bin/node")) return (void)std::puts("1c throughput: node is not installed");
  ChildProcess node("/usr/bin/node", {std::string(ZV_BENCH_DIR) + "/node_local_server.js"}, {});
  if (!node.waitForOut("port ", 10s)) return (void)std::puts("1c throughput: the Node server did not start");
  const std::string out = node.out();
  Setup s;
  s.targetPort = std::atoi(out.substr(out.find("port ") + 5).c_str());
  if (!s.start()) return (void)std::puts("1c throughput: no tunnel connection");
  auto r = throughputOf(s, count, "/node");
  std::printf("1c throughput, 64 in flight, %d deliveries, local server in Node: tunnel %.0f/s, direct %.0f/s, ratio "
              "%.2f; zendrova CPU %.0f us per delivery\n",
              count, r.tunnel, r.direct, r.tunnel / r.direct, r.cpuUs);
}

void latencyRow(int count) {
  Setup s;
  if (!s.start()) return (void)std::puts("2 latency: no tunnel connection");
  DeliverTemplate msg("/one", "{}", benchKey);
  throughTunnel(s, 200, 1, msg);  // warm-up
  auto t = throughTunnel(s, count, 1, msg);
  auto d = forwardLoad(s.target(), "/direct", count, 1, "{}");
  std::printf("2 latency, 1 in flight, %d deliveries: tunnel p50 %.3f ms p99 %.3f ms, direct p50 %.3f ms p99 %.3f "
              "ms; added p50 %.3f ms, p99 %.3f ms\n",
              count, percentile(t.latencies, 0.5), percentile(t.latencies, 0.99), percentile(d.latencies, 0.5),
              percentile(d.latencies, 0.99), percentile(t.latencies, 0.5) - percentile(d.latencies, 0.5),
              percentile(t.latencies, 0.99) - percentile(d.latencies, 0.99));
}

void fanOutRow(int count, int holdMs) {
  Setup s;
  s.local.setHandler([holdMs](const RecordedRequest&) {
    return LocalAnswer{200, {}, "ok", std::chrono::milliseconds(holdMs)};
  });
  if (!s.start(1024)) return (void)std::puts("3 fan-out: no tunnel connection");
  std::atomic<int> answers{0}, ok{0};
  s.peer->setOnMessage([&](const std::string& m) {
    if (m.find("\"deliver_resp\"") == std::string::npos) return;
    ++answers;
    if (m.find("\"status_code\":200") != std::string::npos) ++ok;
  });
  long peakThreads = 0, peakAnon = 0, heldRss = 0, heldAnon = 0;
  DeliverTemplate msg("/hold", "{}", benchKey);
  const long before = procStatusValue(s.child->pid(), "VmRSS");
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) s.peer->send(msg.with("d" + std::to_string(i)));
  while (answers < count && Clock::now() - started < 300s) {
    peakThreads = std::max(peakThreads, procStatusValue(s.child->pid(), "Threads"));
    const long rss = procStatusValue(s.child->pid(), "VmRSS");
    const long anon = procStatusValue(s.child->pid(), "RssAnon");
    peakAnon = std::max(peakAnon, anon);
    // While the local server holds them all and none is answered yet.
    if (answers == 0 && s.local.requestCount() > 0) {
      heldRss = std::max(heldRss, rss);
      heldAnon = std::max(heldAnon, anon);
    }
    std::this_thread::sleep_for(20ms);
  }
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("3 fan-out, %d deliveries held %d ms, soft open-file limit 1024 at start: %d answered (%d with 200) "
              "in %.2f s; peak RSS %.1f MiB (anonymous %.1f MiB); peak threads %ld\n",
              count, holdMs, answers.load(), ok.load(), wall, mib(procStatusValue(s.child->pid(), "VmHWM")),
              mib(peakAnon), peakThreads);
  std::printf("3b held deliveries, before any is answered: RSS %.1f MiB (anonymous %.1f MiB; %.1f MiB before the "
              "burst), the local server held %d at most\n",
              mib(heldRss), mib(heldAnon), mib(before), static_cast<int>(s.local.peakConcurrent()));
  s.peer->setOnMessage(nullptr);
}

// `wholeFrames`: the relay sends each message in one frame (as some servers
// do) instead of Beast's frames of 4 KiB.
void bigBodyRow(int count, bool wholeFrames) {
  Setup s;
  if (!s.start()) return (void)std::puts("4 1 MiB bodies: no tunnel connection");
  s.peer->sendInWholeFrames(wholeFrames);
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  DeliverTemplate msg("/big", body, benchKey);
  throughTunnel(s, 8, 8, msg);  // warm-up
  const int pid = s.child->pid();
  const auto ids = threadIds(pid);
  std::vector<double> threadCpu0;
  for (int tid : ids) threadCpu0.push_back(threadCpuMs(pid, tid));
  double cpu0 = cpuMs(pid);
  auto t = throughTunnel(s, count, 8, msg);
  double cpu = cpuMs(pid) - cpu0;
  std::string perThread;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double used = threadCpuMs(pid, ids[i]) - threadCpu0[i];
    if (!perThread.empty()) perThread += ", ";
    perThread += (ids[i] == pid ? std::string("tunnel (main)") : "thread " + std::to_string(i)) + " " +
                 std::to_string(t.done > 0 ? used / t.done : 0.0).substr(0, 5);
  }
  auto d = forwardLoad(s.target(), "/direct", count, 8, body);
  double tb = t.done * static_cast<double>(body.size()) / t.seconds / (1 << 20);
  double db = d.done * static_cast<double>(body.size()) / d.seconds / (1 << 20);
  std::printf("4 1 MiB bodies%s, 8 in flight, %d deliveries: tunnel %.1f MiB/s, direct %.1f MiB/s, ratio %.2f; "
              "zendrova CPU %.1f ms per delivery\n",
              wholeFrames ? " (one frame each)" : "", count, tb, db, tb / db, t.done > 0 ? cpu / t.done : 0.0);
  // The tunnel's own thread reads, verifies, parses and decodes every
  // delivery and writes every answer; the rest is curl sending the body.
  std::printf("4b 1 MiB bodies, CPU per delivery by thread (ms): %s; zendrova's peak RSS %.1f MiB\n", perThread.c_str(),
              mib(procStatusValue(pid, "VmHWM")));
}

// Small deliveries one at a time while 1 MiB ones keep `bigInFlight` busy:
// how long the small ones take, against the same small ones alone.
void mixedRow(int count, int bigInFlight) {
  Setup s;
  if (!s.start()) return (void)std::puts("6 big and small: no tunnel connection");
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  DeliverTemplate big("/big", body, benchKey), small("/small", "{}", benchKey);
  auto alone = throughTunnel(s, count, 1, small, "a");
  std::mutex m;
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<double> latencies;
  std::atomic<int> bigSent{0}, bigDone{0}, smallSent{0};
  std::atomic<bool> running{true};
  auto sendBig = [&] { s.peer->send(big.with("b" + std::to_string(bigSent++))); };
  auto sendSmall = [&] {
    int i = smallSent++;
    if (i >= count) return (void)(running = false);
    std::string id = "s" + std::to_string(i);
    {
      std::lock_guard lock(m);
      sentAt[id] = Clock::now();
    }
    s.peer->send(small.with(id));
  };
  s.peer->setOnMessage([&](const std::string& raw) {
    auto at = raw.find("\"delivery_id\":\"");
    if (at == std::string::npos) return;
    at += 15;
    std::string id = raw.substr(at, raw.find('"', at) - at);
    if (id[0] == 'b') {
      ++bigDone;
      if (running) sendBig();
      return;
    }
    {
      std::lock_guard lock(m);
      auto it = sentAt.find(id);
      if (it != sentAt.end()) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      }
    }
    sendSmall();
  });
  for (int i = 0; i < bigInFlight; ++i) sendBig();
  std::this_thread::sleep_for(200ms);  // the big ones under way first
  auto started = Clock::now();
  sendSmall();
  while (running && Clock::now() - started < 120s) std::this_thread::sleep_for(10ms);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(500ms);
  s.peer->setOnMessage(nullptr);
  std::lock_guard lock(m);
  std::printf("6 small deliveries one at a time, %d, with %d x 1 MiB in flight beside: p50 %.2f ms, p99 %.2f ms "
              "(alone: p50 %.3f ms, p99 %.3f ms); %.1f MiB/s of big ones meanwhile\n",
              count, bigInFlight, percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(alone.latencies, 0.5), percentile(alone.latencies, 0.99),
              bigDone.load() / seconds);
}

void idleRow() {
  Setup s;
  if (!s.start()) return (void)std::puts("5 idle: no tunnel connection");
  std::this_thread::sleep_for(5s);
  // RSS counts the pages of shared libraries the process has touched;
  // anonymous memory is what zendrova itself allocated.
  int pid = s.child->pid();
  std::printf("5 idle listen, connected 5 s: RSS %.1f MiB (anonymous %.1f MiB, file-backed %.1f MiB), threads %ld\n",
              mib(procStatusValue(pid, "VmRSS")), mib(procStatusValue(pid, "RssAnon")),
              mib(procStatusValue(pid, "RssFile")), procStatusValue(pid, "Threads"));
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  throughputRow(arg(3, 5000));
  busyServerRow(arg(3, 5000), arg(8, 50));
  nodeServerRow(arg(3, 5000));
  latencyRow(arg(4, 2000));
  fanOutRow(arg(1, 10000), arg(2, 2000));
  bigBodyRow(arg(5, 200), arg(9, 0) != 0);
  mixedRow(arg(6, 500), arg(7, 16));
  idleRow();
  return 0;
}
