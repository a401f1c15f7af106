#pragma once
// Finished deliveries waiting for the writer, kept as bytes in a few large
// blocks instead of each record's dozens of strings and map nodes. The
// tunnel's threads copy a delivery in and free its own memory at once,
// where they reuse it for the next one; holding thousands of records as
// objects, to be freed later by another thread, made every delivery's
// allocations slower while the history waited.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "history/record.h"

namespace zv::history {

// The bytes `pack` appends for `r`.
std::size_t packedSize(const Record& r);
// Appends `r` to `out`.
void pack(const Record& r, std::string& out);
// Reads the record at the start of `in` and moves `in` past it.
Record unpack(std::string_view& in);

class PackedRecords {
 public:
  // Records go into blocks of `blockBytes` (a larger one gets a block of its
  // own); up to `spareBlocks` emptied blocks are kept for reuse.
  explicit PackedRecords(std::size_t blockBytes = 256 << 10, std::size_t spareBlocks = 8);

  void push(const Record& r);
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return count_ == 0; }
  // Lets go of the oldest blocks while the records after them number at
  // least `keep`; returns how many records went.
  std::size_t dropOlderThan(std::size_t keep);

  // Everything queued so far, leaving this empty.
  struct Batch {
    std::vector<std::string> blocks;
    std::size_t count = 0;
    // The newest `n` records (all of them when fewer), oldest first.
    std::vector<Record> newest(std::size_t n) const;
  };
  Batch take();
  // Hands a taken batch's blocks back for reuse.
  void recycle(Batch&& batch);

 private:
  // Keeps an emptied block for the next records, when there is room.
  void reuse(std::string&& block);

  std::size_t blockBytes_, spareBlocks_;
  std::vector<std::string> blocks_, spare_;
  std::vector<std::size_t> counts_;  // records in each of blocks_
  std::size_t count_ = 0, bytes_ = 0;
};

}  // namespace zv::history
