// Soak run: `zendrova listen` under steady load for a long time while the
// relay drops the tunnel again and again. Prints zendrova's resident memory,
// open descriptors and threads over time; all three must stay flat.
//
// The program waits its own back-off after each lost connection (1 s, 2 s,
// 4 s ... up to 60 s, never reset by a good connection), so the relay drops
// the tunnel after every `connected` seconds of service rather than on a
// wall-clock beat: the load runs between the drops.
//
// Usage: soak [seconds (600)] [connected seconds between drops (30)]
//             [deliveries in flight (64)] [sample every s (10)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "proc_stats.h"
#include "support/child_process.h"
#include "support/local_target.h"
#include "support/program_paths.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

using namespace zv::test;
using namespace zv::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps `inFlight` deliveries going on one tunnel connection: each answer
// sends the next one.
struct Pump : std::enable_shared_from_this<Pump> {
  std::shared_ptr<TunnelPeer> peer;
  std::string prefix;
  std::atomic<long>& answered;
  std::atomic<long> sent{0}, done{0};

  Pump(std::shared_ptr<TunnelPeer> p, std::string idPrefix, std::atomic<long>& total)
      : peer(std::move(p)), prefix(std::move(idPrefix)), answered(total) {}

  void start(int inFlight) {
    std::weak_ptr<Pump> weak = shared_from_this();
    peer->setOnMessage([weak](const std::string& raw) {
      auto self = weak.lock();
      if (!self || raw.find("\"deliver_resp\"") == std::string::npos) return;
      ++self->done;
      ++self->answered;
      self->sendOne();
    });
    for (int i = 0; i < inFlight; ++i) sendOne();
  }
  void sendOne() {
    long i = sent++;
    peer->send(deliverMessage(prefix + std::to_string(i), "POST", "/soak", R"({"n":1})").dump());
  }
  long outstanding() const { return sent - done; }
};

struct Sample {
  double t;
  long answered;
  long rssKb, fds, threads;
};

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  const auto duration = std::chrono::seconds(arg(1, 600));
  const auto connectedSpan = std::chrono::seconds(arg(2, 30));
  const int inFlight = static_cast<int>(arg(3, 64));
  const auto sampleEvery = std::chrono::seconds(arg(4, 10));

  TestRelay relay;
  TunnelRelay tunnel{relay};
  LocalTarget local;
  IsolatedHome home;
  storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
  ChildProcess child(ZV_BINARY, {"listen", "--host", "127.0.0.1", "--port", std::to_string(local.port())},
                     home.env());

  std::atomic<long> answered{0};
  long lostToDrops = 0;
  std::vector<Sample> samples;
  const auto started = Clock::now();
  auto nextSample = started;
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  auto sampleIfDue = [&] {
    if (Clock::now() < nextSample) return;
    nextSample += sampleEvery;
    Sample s{elapsed(), answered.load(), procStatusValue(child.pid(), "VmRSS"), openDescriptors(child.pid()),
             procStatusValue(child.pid(), "Threads")};
    double rate = samples.empty() ? 0
                                  : static_cast<double>(s.answered - samples.back().answered) /
                                        std::max(1e-9, s.t - samples.back().t);
    std::printf("t=%6.0f s  answered %9ld  (%7.0f/s)  rss %6.1f MiB  fds %3ld  threads %2ld\n", s.t, s.answered,
                rate, mib(s.rssKb), s.fds, s.threads);
    std::fflush(stdout);
    samples.push_back(s);
  };

  std::printf("soak: %lld s, tunnel dropped after every %lld s connected, %d in flight\n",
              static_cast<long long>(duration.count()), static_cast<long long>(connectedSpan.count()), inFlight);
  std::size_t connections = 0;
  while (Clock::now() - started < duration) {
    std::shared_ptr<TunnelPeer> peer;
    while (!peer && Clock::now() - started < duration) {
      peer = tunnel.waitForPeer(connections, 1s);
      sampleIfDue();
    }
    if (!peer) break;
    auto pump = std::make_shared<Pump>(peer, "c" + std::to_string(connections) + "-", answered);
    pump->start(inFlight);
    const auto dropAt = Clock::now() + connectedSpan;
    while (Clock::now() < dropAt && Clock::now() - started < duration) {
      std::this_thread::sleep_for(100ms);
      sampleIfDue();
    }
    peer->setOnMessage(nullptr);
    lostToDrops += pump->outstanding();
    peer->drop();
    local.forgetRequests();
    ++connections;
  }
  nextSample = Clock::now();
  sampleIfDue();

  // Flat: after the first minute, neither memory nor descriptors keep rising.
  auto settled = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.t >= 60; });
  if (settled == samples.end()) settled = samples.begin();
  long rssFirst = settled->rssKb, rssMax = 0, fdsMin = 1 << 30, fdsMax = 0;
  for (auto it = settled; it != samples.end(); ++it) {
    rssMax = std::max(rssMax, it->rssKb);
    fdsMin = std::min(fdsMin, it->fds);
    fdsMax = std::max(fdsMax, it->fds);
  }
  std::printf("\n%ld deliveries answered in %.0f s over %zu connections (%ld in flight lost to drops)%s\n",
              answered.load(), elapsed(), connections, lostToDrops,
              answered.load() >= 1000000 ? "" : "  [fewer than 1,000,000]");
  std::printf("resident memory after the first minute: %.1f MiB, at most %.1f MiB, at the end %.1f MiB\n",
              mib(rssFirst), mib(rssMax), mib(samples.back().rssKb));
  std::printf("open descriptors after the first minute: %ld to %ld, at the end %ld\n", fdsMin, fdsMax,
              samples.back().fds);
  bool alive = !child.waitExit(0ms);
  std::printf("zendrova %s\n", alive ? "still running" : "ENDED during the run");
  return alive ? 0 : 1;
}
