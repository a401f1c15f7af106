#include "tunnel/outbox.h"

namespace zv::tunnel {

void Outbox::sendAsync(std::string framed, std::function<void(Result<void>)> done) {
  enqueue({std::move(framed), false, std::move(done)});
}

void Outbox::enqueue(OutItem item) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    item.done(fail(kClosedConnectionText, Error::Kind::ConnectionClosed));
    return;
  }
  pendingBytes_ += item.data.size();
  queue_.push_back(std::move(item));
  // One wake-up for a run of answers: until the writer has found the queue
  // empty again, it takes what comes meanwhile without being told.
  if (wake_ && !wakePending_) {
    wakePending_ = true;
    wake_();
  }
}

std::optional<Outbox::Taken> Outbox::next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    wakePending_ = false;
    return std::nullopt;
  }
  Taken taken{std::move(queue_.front())};
  queue_.pop_front();
  taken.more = !queue_.empty();
  return taken;
}

// next() leaves the count alone, so a message still being written keeps its weight until here.
void Outbox::written(std::size_t bytes) { pendingBytes_ -= bytes; }

void Outbox::open(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Outbox::close() {
  std::deque<OutItem> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    left.swap(queue_);
  }
  // The callbacks run after the lock is released, so one that sends again gets a failure instead
  // of a deadlock.
  for (auto& item : left) {
    pendingBytes_ -= item.data.size();
    item.done(fail(kClosedConnectionText, Error::Kind::ConnectionClosed));
  }
}

}  // namespace zv::tunnel
