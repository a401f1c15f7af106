#pragma once
// Hands finished deliveries to the store without ever holding up the
// tunnel: a bounded queue in front of one writer thread. When the queue is
// full, records are dropped and counted; the count is reported once the
// writer has caught up.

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
    std::size_t maxQueued = 16384;
    std::size_t maxQueuedBytes = 64 << 20;
    // The writer runs at a low priority: on busy processors it takes the
    // time the tunnel leaves, and a burst waits in the queue.
    bool lowPriority = true;
    // The writer lets a batch grow while records keep coming (one
    // transaction for many rows costs far less than one for each, and a
    // burst of deliveries is not slowed by writes): it writes once none has
    // come for `gather`, or once the first has waited `maxDelay`.
    std::chrono::milliseconds gather{50};
    std::chrono::milliseconds maxDelay{1000};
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
  // Waits until everything queued so far is written (or dropped by a failing store).
  void flush();
  // The same, waiting at most `limit`; false when it passed first.
  bool flushWithin(std::chrono::milliseconds limit);
  std::uint64_t dropped() const;

 private:
  void writerLoop();

  Options options_;
  // The most records a batch can add: older ones are never unpacked.
  std::size_t keep_;
  mutable std::mutex mu_;
  std::condition_variable wake_, drained_;
  PackedRecords queue_;
  std::uint64_t dropped_ = 0, droppedUnreported_ = 0;
  std::uint64_t accepted_ = 0, written_ = 0;
  int flushing_ = 0;  // callers of flush() waiting: no gathering then
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace zv::history
