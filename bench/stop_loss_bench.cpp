// What a stop costs the delivery history: `zendrova listen` (history and
// page on, caps raised so that nothing is trimmed) takes deliveries at a
// steady rate; after a while it is sent SIGINT, SIGTERM or SIGKILL while
// the deliveries keep coming. Once it has ended, the deliveries the relay
// got an answer for are compared with the rows in the history. Prints,
// for each signal: the deliveries answered, the rows recorded, the answered
// ones missing from the history ("lost"), the recorded ones never answered,
// how the process ended and how long it took to end.
//
// Usage: stop_loss_bench [rate per second (400)] [seconds before the signal (8)]
//                        [local answer delay in ms (0)]
// With a delay, that many milliseconds' worth of deliveries are at the local
// server when the signal comes: a stop answers and records them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "history/store.h"
#include "listen_driver.h"

using namespace zv::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Outcome {
  std::size_t sent = 0, answered = 0, recorded = 0, lost = 0, unanswered = 0;
  std::optional<int> exitCode;
  double endSeconds = 0;
};

Outcome runOnce(int sig, int rate, int seconds, int delayMs) {
  Outcome out;
  ListenSetup s;
  if (delayMs > 0) {
    s.local.setHandler([delayMs](const zv::test::RecordedRequest&) {
      return zv::test::LocalAnswer{200, {}, "ok", std::chrono::milliseconds(delayMs)};
    });
  }
  if (!s.start(0, {"--history-size", "1000000", "--history-max-mb", "1000"})) {
    std::fprintf(stderr, "listen did not connect: %s\n", s.child->err().c_str());
    std::exit(1);
  }
  std::mutex m;
  std::set<std::string> answered;
  s.peer->setOnMessage([&](const std::string& raw) {
    auto at = raw.find("\"delivery_id\":\"");
    if (at == std::string::npos || raw.find("\"deliver_resp\"") == std::string::npos) return;
    at += 15;
    std::lock_guard lock(m);
    answered.insert(raw.substr(at, raw.find('"', at) - at));
  });

  const DeliverTemplate msg("/hook", R"({"n":1})");
  std::atomic<bool> sending{true};
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    auto next = Clock::now();
    while (sending) {
      s.peer->send(msg.with("d" + std::to_string(sent++)));
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto signalledAt = Clock::now();
  ::kill(s.child->pid(), sig);
  out.exitCode = s.child->waitExit(std::chrono::seconds(30));
  out.endSeconds = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  sending = false;
  sender.join();
  s.peer->setOnMessage(nullptr);

  auto store = zv::history::Store::open(zv::history::historyPath(s.home.localAppData.file("zv")));
  if (!store) {
    std::fprintf(stderr, "history: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  zv::history::Filter all;
  all.limit = 10'000'000;
  auto rows = (*store)->list(all);
  std::set<std::string> recorded;
  if (rows) {
    for (const auto& r : *rows) recorded.insert(r.deliveryID);
  }
  std::lock_guard lock(m);
  out.sent = sent;
  out.answered = answered.size();
  out.recorded = recorded.size();
  for (const auto& id : answered) out.lost += recorded.count(id) == 0 ? 1 : 0;
  for (const auto& id : recorded) out.unanswered += answered.count(id) == 0 ? 1 : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 400;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
  const int delayMs = argc > 3 ? std::atoi(argv[3]) : 0;
  std::printf("%d deliveries/s, the signal after %d s, local answers after %d ms\n", rate, seconds, delayMs);
  std::printf("%-8s %8s %9s %9s %6s %11s %12s %9s\n", "signal", "sent", "answered", "recorded", "lost",
              "unanswered", "exit", "ended in");
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    Outcome o = runOnce(sig, rate, seconds, delayMs);
    const std::string exit = o.exitCode ? (*o.exitCode == -1 ? "by signal" : std::to_string(*o.exitCode)) : "running";
    std::printf("%-8s %8zu %9zu %9zu %6zu %11zu %12s %8.2fs\n",
                sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGKILL", o.sent, o.answered, o.recorded,
                o.lost, o.unanswered, exit.c_str(), o.endSeconds);
    std::fflush(stdout);
  }
  return 0;
}
