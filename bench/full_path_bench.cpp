// Full-path benchmark: a webhook sender (curl multi in this process) posts to
// the development relay's public entrance, the relay sends each webhook
// through the tunnel to the real `zendrova listen`, which forwards it to a
// local server on 127.0.0.1 and carries the answer back. The same sender
// then hits the local server directly, side by side in one run. Prints
// deliveries/s and p50/p99 latency of both, the ratios, and the CPU time
// the relay and zendrova spend per delivery.
//
// Usage: full_path_bench [deliveries per run (2000)] [in flight (64)] [latency deliveries at 1 in flight (500)]
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "forward_load.h"
#include "proc_stats.h"
#include "support/child_process.h"
#include "support/local_target.h"
#include "support/program_paths.h"
#include "support/run_binary.h"

using namespace zv::test;
using namespace zv::bench;
using namespace std::chrono_literals;

namespace {

// The text after `prefix` up to the end of its line.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

// zendrova-relay with its demo account, zendrova logged in to it and
// listening, and the local server zendrova forwards to.
struct FullPath {
  TempDir data;
  IsolatedHome home;
  LocalTarget local;
  std::unique_ptr<ChildProcess> relay, listen;
  std::string relayURL;

  // An empty text when all is up, else what went wrong.
  std::string start() {
    const std::string dir = data.file("relay");
    relay = std::make_unique<ChildProcess>(
        ZV_RELAY_BINARY, std::vector<std::string>{"serve", "--demo", "--data", dir, "--listen", "127.0.0.1:0"},
        home.env());
    if (!relay->waitForOut("--password-stdin <", 30s)) return "the relay did not start: " + relay->err();
    relayURL = lineAfter(relay->out(), "Listening on ");
    std::string password = readWholeFile(dir + "/demo-password");
    RunResult in = home.run({"login", "--server", relayURL, "--email", "demo@example.com", "--password-stdin"},
                            password);
    if (in.exitCode != 0) return "login failed: " + in.err;
    listen = std::make_unique<ChildProcess>(
        ZV_BINARY, std::vector<std::string>{"listen", "--host", "127.0.0.1", "--port", std::to_string(local.port())},
        home.env());
    if (!listen->waitForOut("[connected]", 30s)) return "listen did not connect: " + listen->out() + listen->err();
    return "";
  }
  std::string localURL() const { return "http://127.0.0.1:" + std::to_string(local.port()); }
};

void printPair(const char* what, const LoadResult& relayed, const LoadResult& direct) {
  double rr = relayed.done / relayed.seconds, dr = direct.done / direct.seconds;
  std::printf(
      "%s: through relay and tunnel %.0f/s (%d of %d answered 200), p50 %.3f ms p99 %.3f ms; "
      "direct %.0f/s (%d of %d), p50 %.3f ms p99 %.3f ms; rate ratio %.2f, added p50 %.3f ms p99 %.3f ms\n",
      what, rr, relayed.ok, relayed.done, percentile(relayed.latencies, 0.5), percentile(relayed.latencies, 0.99), dr,
      direct.ok, direct.done, percentile(direct.latencies, 0.5), percentile(direct.latencies, 0.99), rr / dr,
      percentile(relayed.latencies, 0.5) - percentile(direct.latencies, 0.5),
      percentile(relayed.latencies, 0.99) - percentile(direct.latencies, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = arg(1, 2000), inFlight = arg(2, 64), latencyCount = arg(3, 500);

  FullPath p;
  if (auto failed = p.start(); !failed.empty()) {
    std::printf("full path: %s\n", failed.c_str());
    return 1;
  }
  // The demo's "github" endpoint has no rate limit.
  const std::string entrance = p.relayURL, hookPath = "/hooks/github/bench", body = R"({"action":"opened"})";
  forwardLoad(entrance, hookPath, std::min(count, 200), inFlight, body);  // warm-up

  // CPU per delivery of each process on the path shows which one sets the pace.
  const double relayCpu0 = cpuMs(p.relay->pid()), listenCpu0 = cpuMs(p.listen->pid());
  auto relayed = forwardLoad(entrance, hookPath, count, inFlight, body);
  std::printf("CPU per delivery through the relay: zendrova-relay %.3f ms, zendrova %.3f ms\n",
              (cpuMs(p.relay->pid()) - relayCpu0) / std::max(relayed.done, 1),
              (cpuMs(p.listen->pid()) - listenCpu0) / std::max(relayed.done, 1));
  auto direct = forwardLoad(p.localURL(), "/bench", count, inFlight, body);
  char what[64];
  std::snprintf(what, sizeof what, "%d in flight, %d deliveries", inFlight, count);
  printPair(what, relayed, direct);

  relayed = forwardLoad(entrance, hookPath, latencyCount, 1, body);
  direct = forwardLoad(p.localURL(), "/bench", latencyCount, 1, body);
  std::snprintf(what, sizeof what, "1 in flight, %d deliveries", latencyCount);
  printPair(what, relayed, direct);
  return 0;
}
