// What one delivery costs the history's writer: Store::add over a full
// history, in batches as the recorder hands them over, timed by the
// process's CPU clock. Prints CPU and wall time per row.
//
// Usage: history_store_bench [rows (20000)] [batch (100)] [cap rows (1000)] [body bytes (2000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "history/store.h"
#include "support/run_binary.h"

using namespace zv::history;

namespace {

// The process's CPU time, all threads.
double cpuMs() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A webhook as the tunnel records it: signed, JSON, answered 200.
Record delivery(int i, const std::string& body) {
  Record r;
  r.deliveryID = "dlv_" + std::to_string(i);
  r.eventID = "evt_" + std::to_string(i);
  r.endpointID = "ep_1";
  r.endpointName = "stripe";
  r.receivedAtMs = 1700000000000 + i;
  r.method = "POST";
  r.path = "/webhooks/stripe";
  r.target = "http://127.0.0.1:3000";
  r.url = r.target + r.path;
  r.requestHeaders = {{"Content-Type", "application/json"},
                      {"User-Agent", "Stripe/1.0 (+https://stripe.com/docs/webhooks)"},
                      {"Stripe-Signature", "t=1700000000,v1=5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd"}};
  r.requestBody = storedBody(body);
  r.status = 200;
  r.responseHeaders = {{"Content-Type", "application/json"}, {"Content-Length", "17"}};
  r.responseBody = storedBody(R"({"received":true})");
  r.durationMs = 1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const int rows = arg(1, 20000), batch = std::max(1, arg(2, 100));
  Caps caps;
  caps.maxRows = arg(3, 1000);
  std::string body(static_cast<std::size_t>(arg(4, 2000)), ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = "{\"id\":\"evt_1NZ8\",\"amount\":1999}"[i % 32];

  zv::test::TempDir dir;
  auto store = Store::open(historyPath(dir.path()), caps);
  if (!store) return std::printf("%s\n", store.error().message().c_str()), 1;
  const double cpu0 = cpuMs();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; i += batch) {
    std::vector<Record> records;
    for (int k = 0; k < batch; ++k) records.push_back(delivery(i + k, body));
    if (auto added = (*store)->add(records); !added) return std::printf("%s\n", added.error().message().c_str()), 1;
  }
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("%d rows of %zu bytes in batches of %d, cap %lld rows: CPU %.1f us per row, wall %.1f us per row\n", rows,
              body.size(), batch, static_cast<long long>(caps.maxRows), (cpuMs() - cpu0) * 1000 / rows,
              wallMs * 1000 / rows);
  return 0;
}
