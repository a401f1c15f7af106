#include "history/packed_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "history/store.h"

namespace zv::history {

namespace {

// Numbers and lengths as 8 bytes in the machine's own order: the bytes never
// leave the process.
using Word = std::uint64_t;

// The record's members in one order for packing, unpacking and sizing (the
// row is not queued: the store gives it). `R` is Record or const Record.
template <typename R, typename V>
void members(R& r, V& v) {
  v.origin(r.origin);
  v.number(r.replayOf);
  for (auto* s : {&r.deliveryID, &r.eventID, &r.endpointID, &r.endpointName, &r.relayRule, &r.localRule}) v.text(*s);
  v.number(r.receivedAtMs);
  for (auto* s : {&r.method, &r.path, &r.target, &r.url}) v.text(*s);
  v.headers(r.requestHeaders);
  v.body(r.requestBody);
  v.number(r.status);
  v.headers(r.responseHeaders);
  v.body(r.responseBody);
  v.number(r.durationMs);
  v.text(r.error);
  v.text(r.notSendable);
  for (auto* s : {&r.signature.verdict, &r.signature.scheme, &r.signature.message}) v.text(*s);
}

struct Sizer {
  std::size_t n = sizeof(Word);  // the length before the members
  void word() { n += sizeof(Word); }
  void number(std::int64_t) { word(); }
  void origin(Origin) { word(); }
  void text(std::string_view s) { n += sizeof(Word) + s.size(); }
  void body(const Body& b) {
    text(b.bytes);
    n += 2 * sizeof(Word);
  }
  template <typename H>
  void headers(const H& h) {
    word();
    for (const auto& [k, v] : h) {
      text(k);
      text(v);
    }
  }
};

// A moved body's length word: this bit set, and its place among the
// block's bodies.
constexpr Word movedBit = Word{1} << 63;

struct Packer {
  std::string& out;
  // Where large bodies go instead of `out`; none: every body is copied.
  std::vector<std::string>* moved = nullptr;
  void word(Word w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); }
  void number(std::int64_t n) { word(static_cast<Word>(n)); }
  void origin(Origin o) { word(static_cast<Word>(o)); }
  void text(std::string_view s) {
    word(s.size());
    out.append(s);
  }
  // `B` is Body when the record is handed over, const Body when copied.
  template <typename B>
  void body(B& b) {
    bool took = false;
    if constexpr (!std::is_const_v<B>) {
      took = moved != nullptr && b.bytes.size() >= movedBodyBytes;
      if (took) {
        word(movedBit | moved->size());
        moved->push_back(std::move(b.bytes));
      }
    }
    if (!took) text(b.bytes);
    number(b.size);
    word(b.truncated ? 1 : 0);
  }
  template <typename H>
  void headers(const H& h) {
    word(h.size());
    for (const auto& [k, v] : h) {
      text(k);
      text(v);
    }
  }
};

struct Unpacker {
  std::string_view& in;
  // The block's moved bodies, taken as they are named.
  std::vector<std::string>* moved = nullptr;
  Word word() {
    Word w;
    std::memcpy(&w, in.data(), sizeof w);
    in.remove_prefix(sizeof w);
    return w;
  }
  void number(std::int64_t& n) { n = static_cast<std::int64_t>(word()); }
  void origin(Origin& o) { o = static_cast<Origin>(word()); }
  void text(std::string& s) {
    const auto n = static_cast<std::size_t>(word());
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  void body(Body& b) {
    const Word w = word();
    if ((w & movedBit) != 0) {
      b.bytes = std::move((*moved)[static_cast<std::size_t>(w & ~movedBit)]);
    } else {
      b.bytes.assign(in.substr(0, static_cast<std::size_t>(w)));
      in.remove_prefix(static_cast<std::size_t>(w));
    }
    number(b.size);
    b.truncated = word() != 0;
  }
  template <typename H>
  void headers(H& h) {
    for (Word n = word(); n > 0; --n) {
      std::string k, v;
      text(k);
      text(v);
      h.emplace_hint(h.end(), std::move(k), std::move(v));
    }
  }
};

// The bytes `r` packs into when its large bodies are moved; `n`: its packedSize.
std::size_t packedWithoutMoved(const Record& r, std::size_t n) {
  for (const Body* b : {&r.requestBody, &r.responseBody}) {
    if (b->bytes.size() >= movedBodyBytes) n -= b->bytes.size();
  }
  return n;
}

}  // namespace

std::size_t packedSize(const Record& r) {
  Sizer s;
  members(r, s);
  return s.n;
}

void pack(const Record& r, std::string& out) {
  const std::size_t start = out.size();
  Packer p{out};
  p.word(0);  // the length, filled in below
  members(r, p);
  const Word length = out.size() - start;
  std::memcpy(out.data() + start, &length, sizeof length);
}

Record unpack(std::string_view& in) {
  Unpacker u{in};
  u.word();  // the length, for skipping
  Record r;
  members(r, u);
  return r;
}

PackedRecords::PackedRecords(std::size_t blockBytes, std::size_t spareBlocks)
    : blockBytes_(blockBytes), spareBlocks_(spareBlocks) {}

void PackedRecords::push(Record&& r) {
  const std::size_t n = packedSize(r), packed = packedWithoutMoved(r, n);
  const std::int64_t stored = storedBytesAtLeast(r);
  const bool moves = packed < n;
  const Block* last = blocks_.empty() ? nullptr : &blocks_.back();
  if (last == nullptr || last->closed || last->bytes.size() + packed > last->bytes.capacity()) {
    if (!spare_.empty() && !moves && packed <= blockBytes_) {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      // A block closed by its moved body holds only what packs around it.
      blocks_.emplace_back().bytes.reserve(moves ? packed : std::max(packed, blockBytes_));
    }
  }
  Block& b = blocks_.back();
  const std::size_t start = b.bytes.size();
  Packer p{b.bytes, &b.bodies};
  p.word(0);  // the length, filled in below
  members(r, p);
  const Word length = b.bytes.size() - start;
  std::memcpy(b.bytes.data() + start, &length, sizeof length);
  b.closed = moves;
  ++b.count;
  b.weight += n;
  b.stored += stored;
  ++count_;
  bytes_ += n;
  stored_ += stored;
}

std::size_t PackedRecords::dropOlderThan(std::size_t keep, std::int64_t keepBytes) {
  std::size_t dropped = 0;
  while (blocks_.size() > 1 &&
         (count_ - blocks_.front().count >= keep || stored_ - blocks_.front().stored >= keepBytes)) {
    Block& front = blocks_.front();
    dropped += front.count;
    count_ -= front.count;
    bytes_ -= front.weight;
    stored_ -= front.stored;
    reuse(std::move(front));
    blocks_.erase(blocks_.begin());
  }
  return dropped;
}

PackedRecords::Batch PackedRecords::take(std::size_t mostBytes) {
  std::size_t n = 0, weight = 0;
  while (n < blocks_.size() && (n == 0 || weight + blocks_[n].weight <= mostBytes)) weight += blocks_[n++].weight;
  if (n == blocks_.size()) {
    bytes_ = 0;
    stored_ = 0;
    return {std::exchange(blocks_, {}), std::exchange(count_, 0)};
  }
  Batch b;
  b.blocks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    b.count += blocks_[i].count;
    stored_ -= blocks_[i].stored;
    b.blocks.push_back(std::move(blocks_[i]));
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n));
  count_ -= b.count;
  bytes_ -= weight;
  return b;
}

void PackedRecords::recycle(Batch&& batch) {
  for (auto& block : batch.blocks) reuse(std::move(block));
}

void PackedRecords::reuse(Block&& block) {
  // Full, or made for one large record or around a moved body.
  if (spare_.size() >= spareBlocks_ || block.bytes.capacity() != blockBytes_) return;
  block.bytes.clear();
  block.bodies.clear();
  block.count = block.weight = 0;
  block.stored = 0;
  block.closed = false;
  spare_.push_back(std::move(block));
}

std::vector<Record> PackedRecords::Batch::newest(std::size_t n) {
  struct Packed {
    std::string_view bytes;
    Block* block;
  };
  std::vector<Packed> all;
  all.reserve(count);
  for (auto& block : blocks) {
    for (std::string_view rest = block.bytes; !rest.empty();) {
      Word length;
      std::memcpy(&length, rest.data(), sizeof length);
      all.push_back({rest.substr(0, length), &block});
      rest.remove_prefix(length);
    }
  }
  std::vector<Record> out;
  out.reserve(std::min(n, all.size()));
  for (std::size_t i = all.size() - std::min(n, all.size()); i < all.size(); ++i) {
    Unpacker u{all[i].bytes, &all[i].block->bodies};
    u.word();  // the length
    Record& r = out.emplace_back();
    members(r, u);
  }
  return out;
}

}  // namespace zv::history
