// `zendrova history list` over a full history of 1,000 deliveries, timed
// as a whole process (start, open, query, print, exit). Prints figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/path.h"
#include "history/store.h"
#include "proc_stats.h"
#include "support/run_binary.h"

using namespace zv;

namespace {

history::Record sampleDelivery(int i) {
  history::Record r;
  r.deliveryID = "dlv_" + std::to_string(100000000 + i);
  r.eventID = "evt_" + std::to_string(100000000 + i);
  r.endpointName = i % 3 == 0 ? "github" : "stripe";
  r.method = "POST";
  r.path = "/webhooks/" + std::to_string(i % 17);
  r.target = "http://localhost:8080";
  r.url = r.target + r.path;
  r.receivedAtMs = 1'700'000'000'000 + i * 1000;
  r.requestHeaders = {{"Content-Type", "application/json"}, {"Stripe-Signature", "t=1,v1=abcdef"}};
  r.requestBody = history::storedBody(std::string(4096, 'x'));
  r.status = i % 10 == 0 ? 500 : 200;
  r.responseBody = history::storedBody("{\"ok\":true}");
  r.durationMs = 3 + i % 20;
  return r;
}

// Times `runs` runs of zendrova with `args`; `lines` is how many lines the
// output must have (0: any), so that a list of an empty history is not timed.
void measure(const test::IsolatedHome& home, std::vector<std::string> args, int runs, std::size_t lines = 0) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    test::RunOptions o;
    o.args = args;
    o.env = home.env();
    const auto start = std::chrono::steady_clock::now();
    auto r = test::runProgram(o);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const auto printed = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    if (r.exitCode != 0 || (lines > 0 && printed < lines)) {
      std::fprintf(stderr, "run failed (exit %d, %zu lines): %s\n", r.exitCode, printed, r.err.c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::string line;
  for (const auto& a : args) line += a + " ";
  std::printf("%-40s runs %d  min %.1f ms  median %.1f ms  max %.1f ms\n", line.c_str(), runs, ms.front(),
              ms[ms.size() / 2], ms.back());
}

}  // namespace

int main() {
  test::IsolatedHome home;
  // Where zendrova keeps its configuration with LOCALAPPDATA set.
  const std::string configDir = joinPath({home.localAppData.path(), "zv"});
  {
    auto store = history::Store::open(history::historyPath(configDir));
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return 1;
    }
    std::vector<history::Record> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(sampleDelivery(i));
    if (auto added = (*store)->add(rows); !added) {
      std::fprintf(stderr, "%s\n", added.error().message().c_str());
      return 1;
    }
  }
  std::printf("history of 1000 deliveries (4 KiB bodies); load average %s\n", bench::loadAverages().c_str());
  measure(home, {"version"}, 20);  // the process alone, for comparison
  measure(home, {"history", "list"}, 20, 20);
  measure(home, {"history", "list", "-n", "1000"}, 20, 1000);
  measure(home, {"history", "list", "-n", "1000", "--json"}, 20);
  measure(home, {"history", "list", "--status", "5xx", "--path", "/webhooks/3"}, 20);
  std::printf("load average %s\n", bench::loadAverages().c_str());
  return 0;
}
