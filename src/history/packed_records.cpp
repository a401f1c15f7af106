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

struct Packer {
  std::string& out;
  void word(Word w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); }
  void number(std::int64_t n) { word(static_cast<Word>(n)); }
  void text(std::string_view s) {
    word(s.size());
    out.append(s);
  }
  void headers(const std::map<std::string, std::string>& h) {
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
  std::int64_t number() { return static_cast<std::int64_t>(word()); }
  std::string text() {
    const auto n = static_cast<std::size_t>(word());
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
  std::map<std::string, std::string> headers() {
    std::map<std::string, std::string> h;
    for (Word n = word(); n > 0; --n) {
      std::string k = text();
      h.emplace_hint(h.end(), std::move(k), text());
    }
    return h;
  }
};

std::size_t textSize(std::string_view s) { return sizeof(Word) + s.size(); }

std::size_t headersSize(const std::map<std::string, std::string>& h) {
  std::size_t n = sizeof(Word);
  for (const auto& [k, v] : h) n += textSize(k) + textSize(v);
  return n;
}

// The record's length, then its members in declaration order (the row is
// not queued: the store gives it).
constexpr std::size_t numbers = 9;
constexpr std::size_t texts = 13;

}  // namespace

std::size_t packedSize(const Record& r) {
  std::size_t n = (1 + numbers + texts) * sizeof(Word);
  for (std::string_view s : {std::string_view(r.deliveryID), std::string_view(r.eventID),
                             std::string_view(r.endpointID), std::string_view(r.endpointName),
                             std::string_view(r.relayRule), std::string_view(r.localRule), std::string_view(r.method),
                             std::string_view(r.path), std::string_view(r.target), std::string_view(r.url),
                             std::string_view(r.requestBody.bytes), std::string_view(r.responseBody.bytes),
                             std::string_view(r.error)}) {
    n += s.size();
  }
  return n + headersSize(r.requestHeaders) + headersSize(r.responseHeaders);
}

void pack(const Record& r, std::string& out) {
  Packer p{out};
  const std::size_t start = out.size();
  p.word(0);  // the length, filled in below
  p.number(r.origin == Origin::replay ? 1 : 0);
  p.number(r.replayOf);
  p.text(r.deliveryID);
  p.text(r.eventID);
  p.text(r.endpointID);
  p.text(r.endpointName);
  p.text(r.relayRule);
  p.text(r.localRule);
  p.number(r.receivedAtMs);
  p.text(r.method);
  p.text(r.path);
  p.text(r.target);
  p.text(r.url);
  p.headers(r.requestHeaders);
  p.text(r.requestBody.bytes);
  p.number(r.requestBody.size);
  p.number(r.requestBody.truncated ? 1 : 0);
  p.number(r.status);
  p.headers(r.responseHeaders);
  p.text(r.responseBody.bytes);
  p.number(r.responseBody.size);
  p.number(r.responseBody.truncated ? 1 : 0);
  p.number(r.durationMs);
  p.text(r.error);
  const Word length = out.size() - start;
  std::memcpy(out.data() + start, &length, sizeof length);
}

Record unpack(std::string_view& in) {
  Unpacker u{in};
  Record r;
  u.word();  // the length, for skipping
  r.origin = u.number() == 1 ? Origin::replay : Origin::relay;
  r.replayOf = u.number();
  r.deliveryID = u.text();
  r.eventID = u.text();
  r.endpointID = u.text();
  r.endpointName = u.text();
  r.relayRule = u.text();
  r.localRule = u.text();
  r.receivedAtMs = u.number();
  r.method = u.text();
  r.path = u.text();
  r.target = u.text();
  r.url = u.text();
  r.requestHeaders = u.headers();
  r.requestBody.bytes = u.text();
  r.requestBody.size = u.number();
  r.requestBody.truncated = u.number() != 0;
  r.status = u.number();
  r.responseHeaders = u.headers();
  r.responseBody.bytes = u.text();
  r.responseBody.size = u.number();
  r.responseBody.truncated = u.number() != 0;
  r.durationMs = u.number();
  r.error = u.text();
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
  }
  pack(r, blocks_.back());
  ++count_;
}

PackedRecords::Batch PackedRecords::take() {
  Batch b{std::exchange(blocks_, {}), std::exchange(count_, 0)};
  return b;
}

void PackedRecords::recycle(Batch&& batch) {
  for (auto& block : batch.blocks) {
    if (spare_.size() >= spareBlocks_) break;
    if (block.capacity() > blockBytes_) continue;  // made for one large record
    block.clear();
    spare_.push_back(std::move(block));
  }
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
