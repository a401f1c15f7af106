#pragma once
// A webhook sender for the benchmarks: keeps N requests in flight against one
// URL through curl multi (the forwarder zendrova itself uses) and records
// each request's latency.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/forwarder.h"

namespace zv::bench {

struct LoadResult {
  int done = 0;
  int ok = 0;  // answered 200 (counted by forwardLoad only)
  double seconds = 0;
  std::vector<double> latencies;  // ms
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Starts `inFlight` sends (each answer sends the next), then waits until
// `done` reaches `count`, at most five minutes. Returns the seconds taken.
template <class Send>
double keepInFlight(int count, int inFlight, const std::atomic<int>& done, Send& sendOne) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  for (int i = 0; i < inFlight; ++i) sendOne();
  while (done < count && Clock::now() - started < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// POSTs `body` to target + path, `inFlight` at a time, until `count` are
// answered or failed (at most five minutes).
inline LoadResult forwardLoad(const std::string& target, const std::string& path, int count, int inFlight,
                              const std::string& body) {
  using Clock = std::chrono::steady_clock;
  zv::forward::LocalForwarder forwarder;
  std::mutex m;
  LoadResult r;
  std::atomic<int> sent{0}, done{0}, ok{0};
  std::function<void()> sendOne = [&] {
    int i = sent++;
    if (i >= count) return;
    auto t0 = Clock::now();
    zv::forward::ForwardRequest req;
    req.method = "POST";
    req.target = target;
    req.path = path;
    req.headers["Content-Type"] = "application/json";
    req.body = body;
    forwarder.submit(std::move(req), [&, t0](zv::forward::ForwardResult res) {
      {
        std::lock_guard lock(m);
        r.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (res.outcome == zv::forward::ForwardResult::Outcome::response && res.status == 200) ++ok;
      ++done;
      sendOne();
    });
  };
  r.seconds = keepInFlight(count, inFlight, done, sendOne);
  forwarder.stop();
  std::lock_guard lock(m);
  r.done = done;
  r.ok = ok;
  return r;
}

}  // namespace zv::bench
