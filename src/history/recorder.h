#pragma once
// Hands finished deliveries to the store without ever holding up the
// tunnel: a bounded queue in front of one writer thread. When the queue is
// full, records are dropped and counted; the count is reported once the
// writer has caught up, and kept in the history for `history list`.
// A batch the store refuses (a full disk, a lock another process holds)
// stays queued and is tried again with growing pauses; one line says that
// recording stopped, one that it resumed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/packed_records.h"
#include "history/record.h"
#include "history/store.h"

namespace zv::history {

class Recorder {
 public:
  struct Options {
    std::string path;  // the history file
    Caps caps{};
    // Records waiting, and their packed bytes together: enough for a burst of
    // several seconds, written out once the processors are free again.
    // Records the caps would drop as they are stored take no room, so the
    // bytes need only a little more than the default size cap keeps: a
    // burst of large bodies then replaces older ones instead of being
    // dropped, and the process stays small while it waits.
    std::size_t maxQueued = 16384;
    std::size_t maxQueuedBytes = 56 << 20;
    // The writer runs at a low priority: on busy processors it takes the
    // time the tunnel leaves, and a burst waits in the queue.
    bool lowPriority = true;
    // The writer lets a batch grow while records keep coming (one
    // transaction for many rows costs far less than one for each, and a
    // burst of deliveries is not slowed by writes): it writes once none has
    // come for `gather`, or once the first has waited `maxDelay`.
    std::chrono::milliseconds gather{50};
    std::chrono::milliseconds maxDelay{1000};
    // After a failed write, the first pause before the next try; it doubles
    // up to `maxRetryDelay`.
    std::chrono::milliseconds retryDelay{250};
    std::chrono::milliseconds maxRetryDelay{5000};
    // Lines for the user: the file moved aside, drops, a failing store.
    // Called on the writer thread.
    std::function<void(const std::string&)> notice{};
    // Each batch once it is stored, its rows numbered (0: dropped by the
    // caps at once; records older than the count cap keeps are left out);
    // on the writer thread.
    std::function<void(const std::vector<Record>&)> written{};
    // Opens the store; tests replace it to hold the writer up.
    std::function<Result<std::unique_ptr<Store>>(const Options&)> openStore{};
  };

  explicit Recorder(Options options);
  // Writes what is queued, then stops the writer.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Never blocks on the store; false when the record was dropped.
  bool record(Record r);
  // Waits until everything queued so far is written, or until the store
  // fails (the records then wait for the next try).
  void flush();
  // The same, waiting at most `limit`; false when it passed first.
  bool flushWithin(std::chrono::milliseconds limit);
  // Deliveries this run could not keep: dropped for want of room in the
  // queue, or still waiting when the run ended with the store failing.
  std::uint64_t dropped() const;
  // True while the store refuses writes (records wait to be tried again).
  bool stopped() const;

 private:
  void writerLoop();
  void say(const std::string& line) const;

  Options options_;
  // The most records a batch can add: older ones are never unpacked.
  std::size_t keep_;
  mutable std::mutex mu_;
  std::condition_variable wake_, drained_;
  PackedRecords queue_;
  // The batch being written or waiting to be tried again: it takes room in
  // the queue's bounds like the records still queued.
  std::size_t heldCount_ = 0, heldBytes_ = 0;
  std::uint64_t dropped_ = 0, droppedUnreported_ = 0;
  std::uint64_t droppedUnstored_ = 0;  // not yet added to the history's own count
  std::uint64_t accepted_ = 0, written_ = 0;
  int flushing_ = 0;  // callers of flush() waiting: no gathering then
  bool failing_ = false;  // the last write failed; records wait
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace zv::history
