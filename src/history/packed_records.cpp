#include "history/packed_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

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

struct Packer {
  std::string& out;
  void word(Word w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); }
  void number(std::int64_t n) { word(static_cast<Word>(n)); }
  void origin(Origin o) { word(static_cast<Word>(o)); }
  void text(std::string_view s) {
    word(s.size());
    out.append(s);
  }
  void body(const Body& b) {
    text(b.bytes);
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
    text(b.bytes);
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

void PackedRecords::push(const Record& r) {
  const std::size_t n = packedSize(r);
  if (blocks_.empty() || blocks_.back().size() + n > blocks_.back().capacity()) {
    if (!spare_.empty() && n <= blockBytes_) {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      blocks_.emplace_back().reserve(std::max(n, blockBytes_));
    }
    counts_.push_back(0);
  }
  pack(r, blocks_.back());
  ++counts_.back();
  ++count_;
  bytes_ += n;
}

std::size_t PackedRecords::dropOlderThan(std::size_t keep) {
  std::size_t dropped = 0;
  while (blocks_.size() > 1 && count_ - counts_.front() >= keep) {
    dropped += counts_.front();
    count_ -= counts_.front();
    bytes_ -= blocks_.front().size();
    reuse(std::move(blocks_.front()));
    blocks_.erase(blocks_.begin());
    counts_.erase(counts_.begin());
  }
  return dropped;
}

PackedRecords::Batch PackedRecords::take() {
  counts_.clear();
  bytes_ = 0;
  return {std::exchange(blocks_, {}), std::exchange(count_, 0)};
}

void PackedRecords::recycle(Batch&& batch) {
  for (auto& block : batch.blocks) reuse(std::move(block));
}

void PackedRecords::reuse(std::string&& block) {
  if (spare_.size() >= spareBlocks_ || block.capacity() > blockBytes_) return;  // full, or made for one large record
  block.clear();
  spare_.push_back(std::move(block));
}

std::vector<Record> PackedRecords::Batch::newest(std::size_t n) const {
  std::vector<std::string_view> all;
  all.reserve(count);
  for (const auto& block : blocks) {
    for (std::string_view rest = block; !rest.empty();) {
      Word length;
      std::memcpy(&length, rest.data(), sizeof length);
      all.push_back(rest.substr(0, length));
      rest.remove_prefix(length);
    }
  }
  std::vector<Record> out;
  out.reserve(std::min(n, all.size()));
  for (std::size_t i = all.size() - std::min(n, all.size()); i < all.size(); ++i) out.push_back(unpack(all[i]));
  return out;
}

}  // namespace zv::history
