#pragma once
// Deliveries waiting for a local server that is down (--wait-for-server).
// Each target has its own line, in arrival order: a delivery still within
// its 30 s (its answer to the relay not yet sent) waits live; once its time
// runs out it is answered as failed and kept as held, in the history file
// so that a restart keeps it. The first in each line is tried again with a
// back-off (100 ms doubling to 2 s): a refused connection sends nothing, so
// the attempt is its own probe. Once the server answers, the line is
// delivered one by one, held ones first, and deliveries to that target wait
// their turn behind it. Other targets are never held up.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward/forwarder.h"
#include "forward/refused_retry.h"
#include "history/held_store.h"
#include "history/redelivery.h"
#include "history/store.h"
#include "tunnel/events.h"
#include "tunnel/server_wait.h"

namespace zv::daemon {

class HeldDeliveries : public tunnel::ServerWait {
 public:
  struct Options {
    std::chrono::milliseconds maxAge{std::chrono::minutes(15)};  // older held ones are given up
    std::size_t maxCount = 1000;                                  // beyond it, the oldest are given up
    // The history file that keeps held deliveries and records their
    // redelivery; empty: they are kept in memory only.
    std::string historyPath{};
    history::Caps caps{};
    forward::LocalForwarder::Options forwarding{};
  };

  // Shown on the page and counted by the status API.
  struct Waiting {
    std::int64_t heldID = 0;  // 0: still live, its answer not yet sent
    std::string deliveryID, method, path, target;
    std::int64_t receivedAtMs = 0;
  };

  // Loads what an earlier run left held and starts trying their targets.
  // `emitter` must outlive this.
  HeldDeliveries(Options options, tunnel::Emitter& emitter);
  // Live deliveries still waiting are answered as failed and kept held.
  ~HeldDeliveries();
  HeldDeliveries(const HeldDeliveries&) = delete;
  HeldDeliveries& operator=(const HeldDeliveries&) = delete;

  bool lined(const std::string& target) override;
  void wait(tunnel::WaitingDelivery d, std::optional<forward::ForwardResult> refused) override;
  void runEnded() override { stop(); }

  std::vector<Waiting> waiting() const;
  // Tries the line of this held delivery at once instead of after its
  // back-off; false when no such delivery is held here.
  bool deliverNow(std::int64_t heldID);
  // The same by delivery ID.
  bool deliverNowFor(const std::string& deliveryID);
  // Waits (bounded) until no line has anything in it; for tests and benches.
  bool waitUntilEmpty(std::chrono::milliseconds limit) const;

  // Stops trying: live deliveries are answered as failed and kept held.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint64_t key = 0;  // finds it again after the lock was let go
    std::optional<tunnel::WaitingDelivery> live;
    history::HeldDelivery held;  // once held (live is then empty)
    bool announced = false;      // its "waiting" line is out
    bool converting = false;     // being answered and written as held
    bool lastCall = false;       // its time is nearly out: one more attempt, then held
    // Held ones: claimed in the history file before they are sent, a batch
    // at a time once the server answers.
    enum class Claim { none, claiming, claimed } claim = Claim::none;
  };
  struct Line {
    std::deque<Entry> entries;  // arrival order
    bool busy = false;          // its first entry is being tried
    bool down = false;
    Clock::time_point nextTry{};
    forward::RefusedRetry backoff;
    std::string lastError;
    // How long a refused attempt takes here (next to nothing on Linux, up
    // to seconds on Windows, which tries a refused connection again): a
    // live delivery's last attempt must end before its answer is due.
    Clock::time_point attemptStarted{};
    std::chrono::milliseconds attemptTook{0};
    std::chrono::milliseconds margin() const;
  };
  using Action = std::function<void()>;

  void run();
  void sweep(Clock::time_point now, std::vector<Action>& actions);
  void claimAhead(const std::string& target, Line& line, std::vector<Action>& actions);
  void startAttempt(const std::string& target, Line& line, std::vector<Action>& actions);
  Action submitHead(const std::string& target, Entry& head);
  void attempted(const std::string& target, forward::ForwardResult result);
  void convert(const std::string& target, Line& line, Entry& e, Clock::time_point now, std::vector<Action>& actions);
  void giveUp(const std::string& target, Line& line, std::size_t index, std::string reason,
              std::vector<Action>& actions);
  void enforceCount(std::vector<Action>& actions);
  void recordFinished(std::vector<history::Redelivered>& done);
  static tunnel::Event eventFor(const std::string& kind, const history::HeldDelivery& d, std::string message = {},
                                const forward::ForwardResult* result = nullptr);
  void emitFor(const std::string& kind, const history::HeldDelivery& d, std::string message = {}) {
    emitter_.Emit(eventFor(kind, d, std::move(message)));
  }
  Entry* find(const std::string& target, std::uint64_t key);

  Options options_;
  tunnel::Emitter& emitter_;
  std::unique_ptr<history::Store> store_;
  std::unique_ptr<history::HeldStore> heldStore_;
  forward::LocalForwarder forwarder_;
  std::int64_t memoryIDs_ = 0;  // ids of held ones kept in memory only
  std::uint64_t nextKey_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  std::map<std::string, Line> lines_;
  std::vector<Action> deferred_;  // store work the forwarding thread leaves to the worker
  std::vector<history::Redelivered> finished_;  // redelivered, not yet recorded
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zv::daemon
