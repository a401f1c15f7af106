#include "history/packed_records.h"

#include <gtest/gtest.h>

#include "history/store.h"

namespace zv::history {
namespace {

// Every member set, and bytes a text format would trip on.
Record full(int i) {
  Record r;
  r.origin = i % 3 == 2 ? Origin::sent : i % 2 ? Origin::replay : Origin::relay;
  r.replayOf = 40 + i;
  r.deliveryID = "dlv_" + std::to_string(i);
  r.eventID = "evt_" + std::to_string(i);
  r.endpointID = "ep_1";
  r.endpointName = "stripe";
  r.relayRule = "all";
  r.localRule = "";  // the default target
  r.receivedAtMs = 1'700'000'000'123 + i;
  r.method = "POST";
  r.path = "/hooks?x=1";
  r.target = "http://127.0.0.1:3000";
  r.url = "http://127.0.0.1:3000/hooks?x=1";
  r.requestHeaders = {{"Content-Type", "application/json"}, {"X-Sig", std::string("a\0b", 3)}};
  r.requestBody = storedBody(std::string("{\"n\":1}\0\xff", 9) + std::string(static_cast<std::size_t>(i), 'x'));
  r.status = 502;
  r.responseHeaders = {{"Server", "test"}};
  r.responseBody = {"cut", 70'000, true};
  r.durationMs = 17;
  r.error = "peer reset";
  r.signature = {"stale", "stripe", "Stripe-Signature matches, but its timestamp is 1h0m0s old"};
  return r;
}

TEST(HistoryPackedRecords, ARecordComesBackAsItWent) {
  std::string bytes;
  pack(full(1), bytes);
  EXPECT_EQ(bytes.size(), packedSize(full(1)));
  pack(Record{}, bytes);
  std::string_view in = bytes;
  EXPECT_EQ(unpack(in), full(1));
  EXPECT_EQ(unpack(in), Record{});
  std::string sent;
  pack(full(2), sent);
  std::string_view sentIn = sent;
  EXPECT_EQ(unpack(sentIn).origin, Origin::sent);
  EXPECT_TRUE(in.empty());
}

TEST(HistoryPackedRecords, TheNewestComeBackInOrderAcrossBlocks) {
  // Small blocks: records share them, and a large one gets its own.
  PackedRecords q(1024, 2);
  for (int round = 0; round < 2; ++round) {  // the second reuses the first's blocks
    SCOPED_TRACE(round);
    for (int i = 0; i < 30; ++i) q.push(full(i == 12 ? 5000 : i));
    EXPECT_EQ(q.size(), 30u);
    auto batch = q.take();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(batch.count, 30u);
    EXPECT_GT(batch.blocks.size(), 3u);
    auto last = batch.newest(20);
    ASSERT_EQ(last.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(last[static_cast<std::size_t>(i)], full(i + 10 == 12 ? 5000 : i + 10)) << i;
    EXPECT_EQ(batch.newest(100).size(), 30u);
    q.recycle(std::move(batch));
  }
}

TEST(HistoryPackedRecords, OldBlocksGoOnceEnoughNewerRecordsFollow) {
  PackedRecords q(1024, 2);
  std::size_t dropped = 0;
  for (int i = 0; i < 40; ++i) {
    q.push(full(i));
    dropped += q.dropOlderThan(5);
  }
  const std::size_t queued = q.size();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(queued + dropped, 40u);
  EXPECT_EQ(q.bytes(), [&] {
    std::size_t n = 0;
    for (int i = 40 - static_cast<int>(queued); i < 40; ++i) n += packedSize(full(i));
    return n;
  }());
  auto kept = q.take().newest(100);
  ASSERT_GE(kept.size(), 5u);
  ASSERT_EQ(kept.size(), queued);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], full(static_cast<int>(40 - kept.size() + i))) << i;
}

// A large body is handed over, never copied: the writer gets the very
// buffer the tunnel filled, and the queue counts it in its bytes.
TEST(HistoryPackedRecords, LargeBodiesAreMovedInAndOutAsTheyAre) {
  struct Case {
    const char* name;
    std::size_t request, response;
    bool requestMoves, responseMoves;
  };
  const Case cases[] = {
      {"both below the line", movedBodyBytes - 1, 100, false, false},
      {"the request at the line", movedBodyBytes, 100, true, false},
      {"a 1 MiB request and a cut answer", 1 << 20, 65'536, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackedRecords q(1024, 2);
    std::vector<Record> sent, left;  // left: what the queue did not take, still holding its buffers
    std::vector<const char*> requestAt, responseAt;
    for (int i = 0; i < 3; ++i) {
      Record r = full(i);
      r.requestBody = storedBody(std::string(c.request, static_cast<char>('a' + i)));
      r.responseBody = storedBody(std::string(c.response, static_cast<char>('k' + i)));
      sent.push_back(r);
      requestAt.push_back(r.requestBody.bytes.data());
      responseAt.push_back(r.responseBody.bytes.data());
      q.push(std::move(r));
      left.push_back(std::move(r));
    }
    std::size_t bytes = 0;
    for (const auto& r : sent) bytes += packedSize(r);
    EXPECT_EQ(q.bytes(), bytes);
    auto batch = q.take();
    auto got = batch.newest(3);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], sent[i]) << i;
      EXPECT_EQ(got[i].requestBody.bytes.data() == requestAt[i], c.requestMoves) << i;
      EXPECT_EQ(got[i].responseBody.bytes.data() == responseAt[i], c.responseMoves) << i;
    }
    q.recycle(std::move(batch));
  }
}

// Taken a few blocks at a time, the records come out oldest first, each
// batch within the bytes asked for unless one block alone is larger.
TEST(HistoryPackedRecords, TheOldestAreTakenAFewBlocksAtATime) {
  PackedRecords q(1024, 2);
  std::vector<Record> sent;
  for (int i = 0; i < 40; ++i) {
    Record r = full(i);
    if (i % 5 == 0) r.requestBody = storedBody(std::string(100'000, 'm'));  // moved: a block of its own
    sent.push_back(r);
    q.push(std::move(r));
  }
  std::vector<Record> got;
  int batches = 0;
  while (!q.empty()) {
    const std::size_t before = q.bytes();
    auto batch = q.take(3000);
    ++batches;
    std::size_t bytes = 0;
    auto records = batch.newest(batch.count);
    for (const auto& r : records) bytes += packedSize(r);
    EXPECT_EQ(before - q.bytes(), bytes);
    EXPECT_TRUE(bytes <= 3000 || batch.blocks.size() == 1) << bytes;
    for (auto& r : records) got.push_back(std::move(r));
    q.recycle(std::move(batch));
  }
  EXPECT_GT(batches, 10);
  EXPECT_EQ(got, sent);
}

// Records whose newer ones already take what the size cap keeps would be
// dropped as they are stored: the queue lets them go, and only them.
TEST(HistoryPackedRecords, OldRecordsGoOnceTheNewerOnesFillTheSizeCap) {
  PackedRecords q;
  const std::int64_t cap = 1 << 20;
  std::size_t dropped = 0;
  std::vector<Record> sent;
  for (int i = 0; i < 30; ++i) {
    Record r = full(i);
    // Large bodies and small records between them, as traffic mixes them.
    r.requestBody = storedBody(std::string(i % 3 == 0 ? 2'000 : 200'000, 'b'));
    sent.push_back(r);
    q.push(std::move(r));
    dropped += q.dropOlderThan(1000, cap);
    // What is left always holds every record the cap could keep.
    std::int64_t newer = 0;
    std::size_t keepable = 0;
    for (auto it = sent.rbegin(); it != sent.rend() && newer + storedBytesAtLeast(*it) <= cap; ++it, ++keepable) {
      newer += storedBytesAtLeast(*it);
    }
    ASSERT_GE(q.size(), keepable) << i;
    ASSERT_EQ(q.size() + dropped, sent.size()) << i;
  }
  EXPECT_GT(dropped, 15u);
  auto kept = q.take().newest(1000);
  ASSERT_EQ(kept.size(), sent.size() - dropped);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], sent[dropped + i]) << i;
}

}  // namespace
}  // namespace zv::history
