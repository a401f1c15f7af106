#pragma once
// Finished deliveries waiting for the writer, kept as bytes in a few large
// blocks instead of each record's dozens of strings and map nodes. The
// tunnel's threads copy a delivery in and free its own memory at once,
// where they reuse it for the next one; holding thousands of records as
// objects, to be freed later by another thread, made every delivery's
// allocations slower while the history waited.
//
// A large body is the exception: it is moved in as it is and moved out to
// the writer, never copied. One allocation freed by another thread costs
// little; copying a megabyte in and out again cost time and held the body
// twice or three times at once.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "history/record.h"

namespace zv::history {

// Bodies of at least this many bytes are moved into the queue, not packed.
inline constexpr std::size_t movedBodyBytes = 64 << 10;

// The bytes `pack` appends for `r`, and what the record takes in the queue.
std::size_t packedSize(const Record& r);
// Appends `r` to `out`, every body copied.
void pack(const Record& r, std::string& out);
// Reads the record at the start of `in` and moves `in` past it.
Record unpack(std::string_view& in);

class PackedRecords {
 public:
  // Records go into blocks of `blockBytes` (a larger one gets a block of its
  // own); up to `spareBlocks` emptied blocks are kept for reuse.
  explicit PackedRecords(std::size_t blockBytes = 256 << 10, std::size_t spareBlocks = 8);

  // Takes the record's large bodies as they are; packs the rest.
  void push(Record&& r);
  std::size_t size() const { return count_; }
  // Every record's packedSize, moved bodies included.
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return count_ == 0; }
  // Lets go of the oldest blocks while the records after them number at
  // least `keep`, or take at least `keepBytes` against the history's size
  // cap (storedBytesAtLeast); returns how many records went.
  std::size_t dropOlderThan(std::size_t keep, std::int64_t keepBytes = std::numeric_limits<std::int64_t>::max());

  struct Block {
    std::string bytes;
    std::vector<std::string> bodies;  // moved in whole; the packed bytes name them by place
    std::size_t count = 0;     // records in it
    std::size_t weight = 0;    // their packedSize
    std::int64_t stored = 0;   // their storedBytesAtLeast
    bool closed = false;       // a moved body ends its block: the caps can let it go alone
  };
  // The oldest records queued, in whole blocks of at most `mostBytes`
  // together (always at least one block); everything when it all fits.
  struct Batch {
    std::vector<Block> blocks;
    std::size_t count = 0;
    // The newest `n` records (all of them when fewer), oldest first. Moves
    // the large bodies out: call once.
    std::vector<Record> newest(std::size_t n);
  };
  Batch take(std::size_t mostBytes = std::numeric_limits<std::size_t>::max());
  // Hands a taken batch's blocks back for reuse.
  void recycle(Batch&& batch);

 private:
  // Keeps an emptied block for the next records, when there is room.
  void reuse(Block&& block);

  std::size_t blockBytes_, spareBlocks_;
  std::vector<Block> blocks_, spare_;
  std::size_t count_ = 0, bytes_ = 0;
  std::int64_t stored_ = 0;
};

}  // namespace zv::history
