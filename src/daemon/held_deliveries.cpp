#include "daemon/held_deliveries.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "history/redelivery.h"

namespace zv::daemon {

namespace {

namespace k = tunnel::kinds;
using Outcome = forward::ForwardResult::Outcome;

// Bounds are checked at least this often, whatever else is due.
constexpr std::chrono::milliseconds boundsCheck{2000};
// Less time left than this and a delivery is answered without a last attempt.
constexpr std::chrono::milliseconds lastCallMinimum{100};
// Held ones claimed at once while their server answers.
constexpr std::size_t claimBatch = 64;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A refused attempt that took longer than this is not waited for again.
constexpr std::chrono::milliseconds longestAttempt{5000};

std::chrono::milliseconds sinceMs(std::int64_t unixMs) { return std::chrono::milliseconds(std::max<std::int64_t>(0, nowMs() - unixMs)); }

}  // namespace

std::chrono::milliseconds HeldDeliveries::Line::margin() const { return forward::minimumAttempt + attemptTook; }

HeldDeliveries::HeldDeliveries(Options options, tunnel::Emitter& emitter)
    : options_(std::move(options)), emitter_(emitter), forwarder_(options_.forwarding) {
  auto notice = [this](const std::string& line) {
    tunnel::Event e;
    e.Kind = k::info;
    e.Message = line;
    emitter_.Emit(e);
  };
  std::vector<history::HeldDelivery> earlier;
  if (!options_.historyPath.empty()) {
    auto store = history::Store::open(options_.historyPath, options_.caps, notice);
    auto held = store ? history::HeldStore::open(options_.historyPath) : Result<std::unique_ptr<history::HeldStore>>(fail(store.error()));
    if (store && held) {
      store_ = std::move(*store);
      heldStore_ = std::move(*held);
      if (auto loaded = heldStore_->held()) {
        earlier = std::move(*loaded);
      } else {
        notice("held deliveries: " + loaded.error().message());
      }
    } else {
      notice(fmt::format("held deliveries are kept in memory only: {}",
                         (store ? held.error() : store.error()).message()));
    }
  }
  const auto now = Clock::now();
  for (auto& d : earlier) {
    Line& line = lines_[d.target];
    line.nextTry = now;  // is it back? find out at once
    Entry e;
    e.key = nextKey_++;
    e.held = std::move(d);
    line.entries.push_back(std::move(e));
  }
  worker_ = std::thread([this] { run(); });
}

HeldDeliveries::~HeldDeliveries() { stop(); }

bool HeldDeliveries::lined(const std::string& target) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(target);
  return it != lines_.end() && (!it->second.entries.empty() || it->second.busy);
}

void HeldDeliveries::wait(tunnel::WaitingDelivery d, std::optional<forward::ForwardResult> refused) {
  std::optional<tunnel::Event> announce;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const std::string target = d.request.target;
    Line& line = lines_[target];
    const bool fresh = line.entries.empty() && !line.busy;
    if (refused) {
      line.down = true;
      line.lastError = refused->error;
      if (fresh) line.nextTry = now + line.backoff.next();
    } else if (fresh) {
      line.nextTry = now;
    }
    Entry e;
    e.key = nextKey_++;
    e.announced = line.down;
    if (e.announced) {
      announce = d.event;
      announce->Kind = k::waiting;
    }
    e.live = std::move(d);
    // In arrival order; never ahead of the one being tried.
    auto pos = line.entries.end();
    const auto first = line.entries.begin() + (line.busy ? 1 : 0);
    while (pos > first && std::prev(pos)->live && std::prev(pos)->live->startedAt > e.live->startedAt) --pos;
    line.entries.insert(pos, std::move(e));
  }
  wake_.notify_all();
  if (announce) emitter_.Emit(*announce);
}

HeldDeliveries::Entry* HeldDeliveries::find(const std::string& target, std::uint64_t key) {
  auto it = lines_.find(target);
  if (it == lines_.end()) return nullptr;
  for (auto& e : it->second.entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void HeldDeliveries::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<Action> actions;
    actions.swap(deferred_);
    if (!finished_.empty()) {
      actions.push_back([this, done = std::move(finished_)]() mutable { recordFinished(done); });
      finished_.clear();
    }
    const auto now = Clock::now();
    sweep(now, actions);
    enforceCount(actions);
    // What they left for the store (give-ups) goes now, not at the next wake.
    for (auto& a : deferred_) actions.push_back(std::move(a));
    deferred_.clear();
    for (auto& [target, line] : lines_) {
      if (!line.busy && !line.entries.empty() && line.nextTry <= now && !line.entries.front().converting) {
        // A live one too close to its answer for another attempt is
        // answered first (by the next sweep).
        const Entry& head = line.entries.front();
        if (!head.live || head.live->deadline - now >= lastCallMinimum + line.attemptTook) {
          startAttempt(target, line, actions);
        }
      }
      if (!line.down) claimAhead(target, line, actions);
    }
    if (!actions.empty()) {
      lock.unlock();
      for (auto& a : actions) a();
      lock.lock();
      continue;
    }
    auto next = now + boundsCheck;
    for (auto& [target, line] : lines_) {
      if (line.entries.empty()) continue;
      if (!line.busy) next = std::min(next, line.nextTry);
      // While an attempt is out its answer wakes the worker; a delivery
      // whose time runs out meanwhile is answered without waiting for it.
      const auto due = line.busy ? lastCallMinimum + line.attemptTook : line.margin();
      for (auto& e : line.entries) {
        if (e.live && !e.converting) next = std::min(next, e.live->deadline - due);
      }
    }
    // Never a busy wait: the forwarding thread needs the lock to report.
    wake_.wait_until(lock, std::max(next, now + std::chrono::milliseconds(1)));
  }
}

void HeldDeliveries::sweep(Clock::time_point now, std::vector<Action>& actions) {
  const std::int64_t oldest = nowMs() - options_.maxAge.count();
  for (auto& [target, line] : lines_) {
    for (std::size_t i = 0; i < line.entries.size();) {
      Entry& e = line.entries[i];
      const bool inFlight = i == 0 && line.busy;
      if (inFlight || e.converting) {
        ++i;
        continue;
      }
      if (e.live) {
        // Its time is nearly out: the line is tried once more at once, and
        // if that finds the server still down, it is answered and held.
        const auto left = e.live->deadline - now;
        const auto tooLate = lastCallMinimum + line.attemptTook;
        if (left <= line.margin()) {
          if (!e.lastCall && !line.busy && left >= tooLate) {
            e.lastCall = true;
            line.nextTry = now;
          } else if (!line.busy || left < tooLate) {
            convert(target, line, e, now, actions);
          }
        }
        ++i;
        continue;
      }
      if (e.held.receivedAtMs < oldest) {
        giveUp(target, line, i, fmt::format("held longer than {}", formatDuration(options_.maxAge)), actions);
        continue;
      }
      ++i;
    }
  }
  std::erase_if(lines_, [](const auto& l) { return l.second.entries.empty() && !l.second.busy; });
}

void HeldDeliveries::enforceCount(std::vector<Action>& actions) {
  std::size_t held = 0;
  for (const auto& [target, line] : lines_) {
    for (const auto& e : line.entries) held += e.live ? 0 : 1;
  }
  while (held > options_.maxCount) {
    // The oldest goes, as the history's own caps do.
    std::string oldestTarget;
    std::size_t oldestIndex = 0;
    std::int64_t oldestAt = 0;
    bool found = false;
    for (auto& [target, line] : lines_) {
      for (std::size_t i = line.busy ? 1 : 0; i < line.entries.size(); ++i) {
        const Entry& e = line.entries[i];
        if (e.live || e.converting) continue;
        if (!found || e.held.receivedAtMs < oldestAt) {
          found = true;
          oldestTarget = target;
          oldestIndex = i;
          oldestAt = e.held.receivedAtMs;
        }
      }
    }
    if (!found) return;
    giveUp(oldestTarget, lines_[oldestTarget], oldestIndex, fmt::format("more than {} held", options_.maxCount),
           actions);
    --held;
  }
}

// While the server answers, the held ones next in line are claimed a batch
// at a time, so that each goes out without a write to the file before it.
void HeldDeliveries::claimAhead(const std::string& target, Line& line, std::vector<Action>& actions) {
  if (!heldStore_) return;
  std::vector<std::pair<std::uint64_t, std::int64_t>> batch;  // key, id
  const std::size_t ahead = std::min(line.entries.size(), claimBatch);
  for (std::size_t i = 0; i < ahead; ++i) {
    Entry& e = line.entries[i];
    if (e.live || e.converting || e.claim != Entry::Claim::none) continue;
    e.claim = Entry::Claim::claiming;
    batch.emplace_back(e.key, e.held.id);
  }
  if (batch.empty()) return;
  actions.push_back([this, target, batch = std::move(batch)] {
    std::vector<std::int64_t> ids;
    for (const auto& [key, id] : batch) ids.push_back(id);
    auto claimed = heldStore_->claimMany(ids);
    std::lock_guard lock(mu_);
    auto it = lines_.find(target);
    if (it == lines_.end()) return;
    for (const auto& [key, id] : batch) {
      const bool ours = claimed && std::find(claimed->begin(), claimed->end(), id) != claimed->end();
      if (!claimed) {
        if (Entry* e = find(target, key)) e->claim = Entry::Claim::none;  // tried again later
      } else if (ours) {
        if (Entry* e = find(target, key)) e->claim = Entry::Claim::claimed;
      } else {
        // Released or dropped from a console meanwhile.
        std::erase_if(it->second.entries, [key](const Entry& e) { return e.key == key && !e.live; });
      }
    }
  });
}

HeldDeliveries::Action HeldDeliveries::submitHead(const std::string& target, Entry& head) {
  auto done = [this, target](forward::ForwardResult r) { attempted(target, std::move(r)); };
  if (head.live) {
    // A copy: should the run stop meanwhile, the delivery is still whole.
    return [this, req = head.live->request, started = head.live->startedAt, done]() mutable {
      forwarder_.submit(std::move(req), done, started);
    };
  }
  return [this, req = history::heldRequest(head.held), done]() mutable { forwarder_.submit(std::move(req), done); };
}

void HeldDeliveries::startAttempt(const std::string& target, Line& line, std::vector<Action>& actions) {
  Entry& head = line.entries.front();
  if (!head.live && head.claim == Entry::Claim::claiming) return;  // its claim is being written
  line.busy = true;
  line.attemptStarted = Clock::now();
  if (head.live || !heldStore_ || head.claim == Entry::Claim::claimed) {
    actions.push_back(submitHead(target, head));
    return;
  }
  // A probe of a server that is down: this one alone is claimed.
  head.claim = Entry::Claim::claiming;
  actions.push_back([this, target, key = head.key, id = head.held.id, submit = submitHead(target, head)] {
    // `history release` or `drop` may have taken it meanwhile.
    auto claimed = heldStore_->claim(id);
    {
      std::lock_guard lock(mu_);
      auto it = lines_.find(target);
      if (it == lines_.end()) return;
      Entry* e = find(target, key);
      if (!claimed || !*claimed) {
        it->second.busy = false;
        if (claimed) {
          std::erase_if(it->second.entries, [key](const Entry& x) { return x.key == key; });
        } else {
          if (e) e->claim = Entry::Claim::none;
          it->second.nextTry = Clock::now() + forward::RefusedRetry::longest;
        }
        return;
      }
      if (e) e->claim = Entry::Claim::claimed;
    }
    submit();
  });
}

void HeldDeliveries::attempted(const std::string& target, forward::ForwardResult result) {
  std::optional<tunnel::Event> announce;
  std::optional<Entry> live;
  std::optional<tunnel::Event> redelivered;
  Action next;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(target);
    if (it == lines_.end() || it->second.entries.empty()) return;
    Line& line = it->second;
    line.busy = false;
    const auto now = Clock::now();
    Entry& head = line.entries.front();
    if (forward::mayRetry(result)) {
      line.down = true;
      line.lastError = result.error;
      line.attemptTook = std::min(longestAttempt, std::chrono::duration_cast<std::chrono::milliseconds>(now - line.attemptStarted));
      line.nextTry = now + line.backoff.next();
      if (head.live && !head.announced) {
        head.announced = true;
        announce = head.live->event;
        announce->Kind = k::waiting;
      }
      // Down again: what was claimed goes back, and is claimed again one at
      // a time as the server is probed.
      std::vector<std::int64_t> claimed;
      for (auto& e : line.entries) {
        if (!e.live && e.claim == Entry::Claim::claimed) {
          claimed.push_back(e.held.id);
          e.claim = Entry::Claim::none;
        }
      }
      if (!claimed.empty() && heldStore_) {
        deferred_.push_back([this, ids = std::move(claimed)] { (void)heldStore_->unclaimMany(ids); });
      }
    } else {
      // Answered, or failed once the request may have reached the server:
      // either way it is done, never sent again.
      line.down = false;
      line.backoff.reset();
      line.nextTry = now;
      Entry e = std::move(head);
      line.entries.pop_front();
      if (e.live) {
        live = std::move(e);
      } else {
        redelivered = eventFor(k::redelivered, e.held, {}, &result);
        finished_.push_back({std::move(e.held), std::move(result)});
      }
      // The next one goes at once when nothing needs writing first.
      if (!line.entries.empty()) {
        Entry& n = line.entries.front();
        if (!n.converting && (n.live || !heldStore_ || n.claim == Entry::Claim::claimed)) {
          line.busy = true;
          line.attemptStarted = now;
          next = submitHead(target, n);
        }
      } else {
        lines_.erase(it);
      }
    }
  }
  wake_.notify_all();
  if (next) next();
  if (announce) emitter_.Emit(*announce);
  if (redelivered) emitter_.Emit(*redelivered);
  if (live) live->live->finish(std::move(result));
}

void HeldDeliveries::recordFinished(std::vector<history::Redelivered>& done) {
  if (!heldStore_ || done.empty()) return;
  if (auto r = history::recordRedeliveries(*store_, *heldStore_, done); !r) {
    tunnel::Event e;
    e.Kind = k::info;
    e.Message = "history: " + r.error().message();
    emitter_.Emit(e);
  }
}

void HeldDeliveries::convert(const std::string& target, Line& line, Entry& e, Clock::time_point now,
                             std::vector<Action>& actions) {
  e.converting = true;
  tunnel::WaitingDelivery& w = *e.live;
  history::HeldDelivery h;
  h.deliveryID = w.deliveryID;
  h.eventID = w.event.EventID;
  h.endpointID = w.event.EndpointID;
  h.endpointName = w.event.EndpointName;
  h.relayRule = w.event.RuleName;
  h.localRule = w.localRule;
  h.receivedAtMs = w.receivedAtMs;
  h.heldAtMs = nowMs();
  h.method = w.request.method;
  h.path = w.request.path;
  h.target = w.request.target;
  h.headers = w.request.headers;
  // The -H headers go with it, so that a release from another console sends what this run would.
  for (const auto& [name, value] : options_.forwarding.extraHeaders) h.headers[name] = value;
  h.body = w.request.body;

  // Answered as a delivery that found its server down always was.
  forward::ForwardResult failed;
  failed.outcome = Outcome::noResponse;
  failed.refused = true;
  failed.error = line.lastError.empty()
                     ? fmt::format("local server at {} is down", forward::serverAddress(target))
                     : line.lastError;
  failed.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.startedAt);
  failed.request = std::move(w.request);
  actions.push_back([this, target, key = e.key, finish = std::move(w.finish), failed = std::move(failed),
                     h = std::move(h)]() mutable {
    finish(std::move(failed));
    if (heldStore_) {
      if (auto r = heldStore_->hold(h); !r) {
        tunnel::Event err;
        err.Kind = k::info;
        err.Message = "held deliveries: " + r.error().message();
        emitter_.Emit(err);
      }
    }
    if (h.id == 0) h.id = -(++memoryIDs_);
    emitFor(k::held, h);
    std::lock_guard lock(mu_);
    if (Entry* kept = find(target, key)) {
      kept->live.reset();
      kept->held = std::move(h);
      kept->converting = false;
    }
  });
}

void HeldDeliveries::giveUp(const std::string& target, Line& line, std::size_t index, std::string reason,
                            std::vector<Action>&) {
  history::HeldDelivery d = std::move(line.entries[index].held);
  line.entries.erase(line.entries.begin() + static_cast<std::ptrdiff_t>(index));
  (void)target;
  deferred_.push_back([this, d = std::move(d), reason = std::move(reason)] {
    if (heldStore_ && d.id > 0) {
      auto given = heldStore_->giveUp(d.id, reason);
      if (!given || !*given) return;  // released or dropped elsewhere
    }
    emitFor(k::givenUp, d, reason);
  });
}

tunnel::Event HeldDeliveries::eventFor(const std::string& kind, const history::HeldDelivery& d, std::string message,
                                       const forward::ForwardResult* result) {
  tunnel::Event e;
  e.Kind = kind;
  e.Method = d.method;
  e.Path = d.path;
  e.EventID = d.eventID;
  e.EndpointID = d.endpointID;
  e.EndpointName = d.endpointName;
  e.RuleName = d.relayRule;
  e.Target = d.target;
  e.HeldFor = sinceMs(d.receivedAtMs);
  e.Message = std::move(message);
  if (result != nullptr) {
    e.DurationMs = result->duration.count();
    if (result->outcome == Outcome::response) {
      e.StatusCode = result->status;
    } else {
      e.Err = Error(result->error);
    }
  }
  return e;
}

std::vector<HeldDeliveries::Waiting> HeldDeliveries::waiting() const {
  std::lock_guard lock(mu_);
  std::vector<Waiting> out;
  for (const auto& [target, line] : lines_) {
    for (const auto& e : line.entries) {
      Waiting w;
      w.target = target;
      if (e.live) {
        w.deliveryID = e.live->deliveryID;
        w.method = e.live->event.Method;
        w.path = e.live->event.Path;
        w.receivedAtMs = e.live->receivedAtMs;
      } else {
        w.heldID = e.held.id;
        w.deliveryID = e.held.deliveryID;
        w.method = e.held.method;
        w.path = e.held.path;
        w.receivedAtMs = e.held.receivedAtMs;
      }
      out.push_back(std::move(w));
    }
  }
  return out;
}

bool HeldDeliveries::deliverNow(std::int64_t heldID) {
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (auto& [target, line] : lines_) {
      for (const auto& e : line.entries) {
        if (!e.live && e.held.id == heldID) found = true;
      }
      if (found) {
        line.nextTry = Clock::now();
        line.backoff.reset();
        break;
      }
    }
    if (!found) return false;
  }
  wake_.notify_all();
  return true;
}

bool HeldDeliveries::deliverNowFor(const std::string& deliveryID) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [target, line] : lines_) {
      for (const auto& e : line.entries) {
        if (!e.live && e.held.deliveryID == deliveryID) id = e.held.id;
      }
    }
  }
  return id != 0 && deliverNow(id);
}

bool HeldDeliveries::waitUntilEmpty(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, limit, [this] { return lines_.empty() && deferred_.empty() && finished_.empty(); });
}

void HeldDeliveries::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // No attempt completes after this, so the lines are this thread's alone.
  forwarder_.stop();
  std::vector<Action> actions;
  {
    std::lock_guard lock(mu_);
    actions.swap(deferred_);
    const auto now = Clock::now();
    if (!finished_.empty()) {
      actions.push_back([this, done = std::move(finished_)]() mutable { recordFinished(done); });
      finished_.clear();
    }
    std::vector<std::int64_t> claimed;  // not sent: held again for the next run
    for (auto& [target, line] : lines_) {
      for (auto& e : line.entries) {
        if (!e.live && e.claim != Entry::Claim::none) claimed.push_back(e.held.id);
      }
      line.busy = false;
      for (auto& e : line.entries) {
        if (e.live && !e.converting) convert(target, line, e, now, actions);
      }
    }
    // Conversions run below look their entries up again.
    if (!claimed.empty() && heldStore_) {
      actions.push_back([this, ids = std::move(claimed)] { (void)heldStore_->unclaimMany(ids); });
    }
  }
  for (auto& a : actions) a();
  // What the conversions deferred (nothing but give-ups) is dropped: the
  // bounds are applied again at the next start.
}

}  // namespace zv::daemon
