// Descriptor-limit benchmark: N deliveries sent at once through the test
// relay to the real `zendrova listen`, started by prlimit with the hard and
// the soft open-file limit at 1,024, against a local server on 127.0.0.1
// that holds each request before answering. Run twice: without a limit of
// its own (deliveries beyond what descriptors allow wait for one), and with
// --max-in-flight. Prints per run: answers by status, the first failure's
// text, the wall time, the most requests the local server held at once, and
// zendrova's peak descriptors.
//
// Usage: descriptor_limit_bench [deliveries (10000)] [hold ms (2000)] [max in flight (50)] [open-file limit (1024)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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

int arg(int argc, char** argv, int i, int def) { return argc > i ? std::atoi(argv[i]) : def; }

void run(int count, int holdMs, int fileLimit, int maxInFlight) {
  TestRelay relay;
  TunnelRelay tunnel{relay};
  LocalTarget local([holdMs](const RecordedRequest&) {
    return LocalAnswer{200, {}, "ok", std::chrono::milliseconds(holdMs)};
  });
  IsolatedHome home;
  storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
  const std::string limit = std::to_string(fileLimit);
  std::vector<std::string> args{"--nofile=" + limit + ":" + limit, ZV_BINARY, "listen", "--host", "127.0.0.1",
                                "--port", std::to_string(local.port())};
  if (maxInFlight > 0) args.insert(args.end(), {"--max-in-flight", std::to_string(maxInFlight)});
  ChildProcess child("/usr/bin/prlimit", args, home.env());
  auto peer = tunnel.waitForPeer(0, 20s);
  const std::string label = maxInFlight > 0 ? "--max-in-flight " + std::to_string(maxInFlight) : "no flag";
  if (!peer) return (void)std::printf("%s: no tunnel connection\n", label.c_str());

  std::atomic<int> answers{0}, ok{0}, failed{0};
  std::mutex m;
  std::string firstError;
  peer->setOnMessage([&](const std::string& raw) {
    if (raw.find("\"deliver_resp\"") == std::string::npos) return;
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.value("status_code", 0) == 200) {
      ++ok;
    } else {
      ++failed;
      std::lock_guard lock(m);
      if (firstError.empty()) firstError = j.value("error", "");
    }
    ++answers;
  });
  const std::string text = deliverMessage("@ID@", "POST", "/hold", "{}").dump();
  const auto at = text.find("@ID@");
  long peakFds = 0;
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) peer->send(text.substr(0, at) + "d" + std::to_string(i) + text.substr(at + 4));
  while (answers < count && Clock::now() - started < 300s) {
    peakFds = std::max(peakFds, openDescriptors(child.pid()));
    std::this_thread::sleep_for(20ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  peer->setOnMessage(nullptr);
  std::lock_guard lock(m);
  std::printf("%s, %d deliveries held %d ms, hard and soft open-file limit %d: %d answered, %d with 200, %d failed "
              "in %.2f s; local server held at most %zu at once; zendrova's peak descriptors %ld%s%s\n",
              label.c_str(), count, holdMs, fileLimit, answers.load(), ok.load(), failed.load(), wall,
              local.peakConcurrent(), peakFds, firstError.empty() ? "" : "; first failure: ", firstError.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = arg(argc, argv, 1, 10000), holdMs = arg(argc, argv, 2, 2000);
  const int maxInFlight = arg(argc, argv, 3, 50), fileLimit = arg(argc, argv, 4, 1024);
  run(count, holdMs, fileLimit, 0);
  run(count, holdMs, fileLimit, maxInFlight);
  return 0;
}
