#include "history/recorder.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/platform/platform.h"

namespace zv::history {

Recorder::Recorder(Options options)
    : options_(std::move(options)), keep_(static_cast<std::size_t>(std::max<std::int64_t>(options_.caps.maxRows, 0))) {
  if (!options_.openStore) {
    options_.openStore = [](const Options& o) { return Store::open(o.path, o.caps, o.notice); };
  }
  writer_ = std::thread([this] { writerLoop(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

bool Recorder::record(Record r) {
  bool wasEmpty = false;
  std::size_t queueSize = 0;
  {
    std::lock_guard lock(mu_);
    const std::size_t w = packedSize(r);
    if (stopping_ || queue_.size() >= options_.maxQueued ||
        (!queue_.empty() && queue_.bytes() + w > options_.maxQueuedBytes)) {
      ++dropped_;
      ++droppedUnreported_;
      return false;
    }
    ++accepted_;
    wasEmpty = queue_.empty();
    queue_.push(r);
    // Records with as many newer ones as the count cap keeps would be
    // dropped as soon as those are stored: they take no room meanwhile.
    written_ += queue_.dropOlderThan(keep_);
    queueSize = queue_.size();
  }
  // The writer waits for a first record, then for a batch: one wake-up for
  // each, not a system call per delivery.
  if (wasEmpty || queueSize == options_.maxQueued / 2) wake_.notify_one();
  return true;
}

void Recorder::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = accepted_;
  ++flushing_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target; });
  --flushing_;
}

bool Recorder::flushWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = accepted_;
  ++flushing_;
  wake_.notify_one();
  const bool done = drained_.wait_for(lock, limit, [&] { return written_ >= target; });
  --flushing_;
  return done;
}

std::uint64_t Recorder::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Recorder::writerLoop() {
  auto say = [this](const std::string& line) {
    if (options_.notice) options_.notice(line);
  };
  if (options_.lowPriority) platform::lowerThreadPriority();
  // Opened here, so that a slow or broken file never delays the caller.
  auto store = options_.openStore(options_);
  if (!store) say(fmt::format("history: not recording: {}", store.error().message()));
  bool failureShown = false;

  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    auto batchDue = [&] { return stopping_ || flushing_ > 0 || queue_.size() >= options_.maxQueued / 2; };
    if (options_.gather.count() > 0) {
      // New records do not wake the writer here; it looks every `gather`
      // whether any came.
      const auto latest = std::chrono::steady_clock::now() + options_.maxDelay;
      for (std::uint64_t seen = accepted_; !batchDue(); seen = accepted_) {
        const auto until = std::min(std::chrono::steady_clock::now() + options_.gather, latest);
        wake_.wait_until(lock, until, batchDue);
        if (accepted_ == seen || std::chrono::steady_clock::now() >= latest) break;
      }
    }
    auto taken = queue_.take();
    lock.unlock();

    if (store) {
      std::vector<Record> batch = taken.newest(keep_);
      if (auto added = (*store)->add(batch); !added) {
        // One line, not one per delivery: the tunnel goes on regardless.
        if (!failureShown) say(fmt::format("history: cannot record deliveries: {}", added.error().message()));
        failureShown = true;
      } else if (options_.written) {
        options_.written(batch);
      }
    }

    lock.lock();
    written_ += taken.count;
    queue_.recycle(std::move(taken));
    if (queue_.empty() && droppedUnreported_ > 0) {
      const auto n = droppedUnreported_;
      droppedUnreported_ = 0;
      lock.unlock();
      say(fmt::format("history: {} {} not recorded (the history could not keep up)", n,
                      n == 1 ? "delivery" : "deliveries"));
      lock.lock();
    }
    drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace zv::history
