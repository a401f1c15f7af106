#include "history/recorder.h"

#include <algorithm>
#include <limits>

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
  bool wasEmpty = false, halfFullNow = false;
  const std::size_t w = packedSize(r);
  {
    std::lock_guard lock(mu_);
    const std::size_t held = queue_.size() + heldCount_, heldBytes = queue_.bytes() + heldBytes_;
    if (stopping_ || held >= options_.maxQueued || (held > 0 && heldBytes + w > options_.maxQueuedBytes)) {
      ++dropped_;
      ++droppedUnreported_;
      ++droppedUnstored_;
      return false;
    }
    ++accepted_;
    wasEmpty = queue_.empty();
    queue_.push(std::move(r));
    // Records with as many newer ones as the count cap keeps, or with newer
    // ones as large as the size cap, would be dropped as soon as those are
    // stored: they take no room meanwhile.
    written_ += queue_.dropOlderThan(keep_, options_.caps.maxBytes);
    halfFullNow = queue_.size() == options_.maxQueued / 2;
  }
  // The writer waits for a first record, then for a batch: one wake-up for
  // each, not a system call per delivery.
  if (wasEmpty || halfFullNow) wake_.notify_one();
  return true;
}

void Recorder::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = accepted_;
  ++flushing_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target || failing_; });
  --flushing_;
}

bool Recorder::flushWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = accepted_;
  ++flushing_;
  wake_.notify_one();
  // A failing store is given the whole time: the fault may end meanwhile.
  const bool done = drained_.wait_for(lock, limit, [&] { return written_ >= target; });
  --flushing_;
  return done;
}

std::uint64_t Recorder::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool Recorder::stopped() const {
  std::lock_guard lock(mu_);
  return failing_;
}

void Recorder::say(const std::string& line) const {
  if (options_.notice) options_.notice(line);
}

namespace {

std::string deliveries(std::uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "delivery" : "deliveries"); }

// The store's own prefix is the line's already.
std::string causeOf(const Error& e) {
  std::string text = e.message();
  constexpr std::string_view prefix = "history: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

void Recorder::writerLoop() {
  if (options_.lowPriority) platform::lowerThreadPriority();
  // Opened here, so that a slow or broken file never delays the caller; a
  // store that cannot open is tried again like a failed write.
  Result<std::unique_ptr<Store>> store = options_.openStore(options_);
  std::vector<Record> held;  // the batch that failed, oldest first
  auto retryDelay = options_.retryDelay;
  std::uint64_t droppedAtStop = 0;  // dropped_ when recording stopped
  // What waits never takes much more than the size cap keeps (older records
  // go as newer ones come): a batch of at most half the rest of the bytes
  // bound leaves room for every new record while it is written. Under a
  // stream of large bodies the writer then takes the oldest a few at a
  // time, and the newest, which the history keeps, are never dropped.
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(options_.caps.maxBytes, 0));
  const std::size_t mostBytes =
      cap < options_.maxQueuedBytes ? std::max<std::size_t>((options_.maxQueuedBytes - cap) / 2, 1)
                                    : std::numeric_limits<std::size_t>::max();
  bool behind = false;  // the last batch left records queued: no gathering

  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || !held.empty() || (!store && !failing_); });
    if (queue_.empty() && held.empty() && stopping_) break;
    auto batchDue = [&] { return stopping_ || flushing_ > 0 || queue_.size() >= options_.maxQueued / 2; };
    if (options_.gather.count() > 0 && held.empty() && !behind) {
      // New records do not wake the writer here; it looks every `gather`
      // whether any came.
      const auto latest = std::chrono::steady_clock::now() + options_.maxDelay;
      for (std::uint64_t seen = accepted_; !batchDue(); seen = accepted_) {
        const auto until = std::min(std::chrono::steady_clock::now() + options_.gather, latest);
        wake_.wait_until(lock, until, batchDue);
        if (accepted_ == seen || std::chrono::steady_clock::now() >= latest) break;
      }
    }
    auto taken = queue_.take(mostBytes);
    behind = !queue_.empty();
    // The held batch and the new records, of which only the newest the
    // count cap keeps: older ones would be dropped as they are stored.
    std::vector<Record> batch = std::move(held);
    held.clear();
    {
      std::vector<Record> fresh = taken.newest(keep_);
      std::uint64_t superseded = taken.count - fresh.size();
      batch.insert(batch.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
      if (batch.size() > keep_) {
        const std::size_t older = batch.size() - keep_;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(older));
        superseded += older;
      }
      written_ += superseded;
    }
    heldCount_ = batch.size();
    heldBytes_ = 0;
    for (const auto& r : batch) heldBytes_ += packedSize(r);
    const std::uint64_t unstored = droppedUnstored_;
    queue_.recycle(std::move(taken));
    lock.unlock();

    if (!store) store = options_.openStore(options_);
    Result<void> added = store ? (*store)->add(batch, unstored) : Result<void>(fail(store.error()));
    if (added && options_.written) options_.written(batch);

    lock.lock();
    if (added) {
      written_ += batch.size();
      droppedUnstored_ -= unstored;
      heldCount_ = heldBytes_ = 0;
      retryDelay = options_.retryDelay;
      if (failing_) {
        failing_ = false;
        const auto lost = dropped_ - droppedAtStop;
        droppedUnreported_ = 0;
        lock.unlock();
        say(lost == 0 ? std::string("history: recording resumed; every waiting delivery was kept")
                      : fmt::format("history: recording resumed; {} could not be kept (the queue was full)",
                                    deliveries(lost)));
        lock.lock();
      } else if (queue_.empty() && droppedUnreported_ > 0) {
        const auto n = droppedUnreported_;
        droppedUnreported_ = 0;
        lock.unlock();
        say(fmt::format("history: {} not recorded (the history could not keep up)", deliveries(n)));
        lock.lock();
      }
    } else if (stopping_) {
      // The run ends: what is held and still queued cannot wait for the
      // store any longer.
      const std::uint64_t lost = batch.size() + queue_.size();
      auto rest = queue_.take();
      written_ += batch.size() + rest.count;
      queue_.recycle(std::move(rest));
      dropped_ += lost;
      heldCount_ = heldBytes_ = 0;
      lock.unlock();
      say(fmt::format("history: {} not recorded: {}", deliveries(lost), causeOf(added.error())));
      lock.lock();
    } else {
      // Opened for reading only (the folder could not be written then): the
      // next try opens it afresh, in case it can be written now.
      if (store && (*store)->readOnly()) store = fail("history: opened for reading only");
      held = std::move(batch);
      if (!failing_) {
        failing_ = true;
        droppedAtStop = dropped_;
        const std::uint64_t waiting = held.size() + queue_.size();
        lock.unlock();
        // One line while it lasts, not one per try.
        say(fmt::format("history: recording stopped: {}; {} waiting, tried again until it works",
                        causeOf(added.error()), deliveries(waiting)));
        lock.lock();
      }
      drained_.notify_all();  // flush() waits no longer
      wake_.wait_for(lock, retryDelay, [&] { return stopping_; });
      retryDelay = std::min(retryDelay * 2, options_.maxRetryDelay);
    }
    drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace zv::history
