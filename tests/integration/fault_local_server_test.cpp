// Local servers that misbehave: one that trickles its answer, one that
// closes in the middle of it, one that never answers. Each delivery gets its
// own outcome, and none of them holds up the others or the tunnel.
#include <string>

#include "integration/tunnel_fixture.h"
#include "support/raw_local_server.h"

namespace zv::test {
namespace {

using nlohmann::json;

// Scripted by path: /trickle, /cut, /never; anything else answers at once.
Reply misbehave(const ReceivedRequest& req) {
  if (req.target == "/trickle") {
    Reply r;
    r.pieces.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"});
    for (int i = 1; i <= 10; ++i) r.pieces.push_back({i * 100ms, std::string(1, static_cast<char>('0' + i % 10))});
    return r;
  }
  if (req.target == "/cut") {
    // Promises 100 bytes, sends 10, then closes.
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}}, true};
  }
  if (req.target == "/never") return Reply::silent();
  return Reply::http(200, {}, "fast");
}

class MisbehavingLocalServerTest : public TunnelTest {
 protected:
  json answerFor(const std::string& id) {
    for (const auto& m : p->messages()) {
      auto j = json::parse(m, nullptr, false);
      if (j.value("delivery_id", "") == id) return j;
    }
    return nullptr;
  }
  bool waitForAnswer(const std::string& id, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!answerFor(id).is_null()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  RawLocalServer raw{misbehave};
  std::shared_ptr<TunnelPeer> p;
};

TEST_F(MisbehavingLocalServerTest, EachDeliveryGetsItsOwnOutcomeWithoutHoldingUpTheOthers) {
  storeLogin();
  auto child = listenOn(raw.port());
  p = peer();
  ASSERT_TRUE(p);
  for (const char* path : {"/never", "/trickle", "/cut"}) {
    p->send(deliverMessage(std::string(path + 1), "POST", path, "").dump());
  }
  ASSERT_TRUE(raw.waitForRequests(3, 10s));
  // While those are still going, a well-behaved delivery is answered at once.
  p->send(deliverMessage("fast", "POST", "/fast", "").dump());
  ASSERT_TRUE(waitForAnswer("fast", 5s)) << child->out();
  EXPECT_TRUE(answerFor("trickle").is_null()) << "the trickle ends after a second";

  ASSERT_TRUE(waitForAnswer("trickle", 10s)) << child->out();
  auto trickle = answerFor("trickle");
  EXPECT_EQ(trickle["status_code"], 200);
  EXPECT_EQ(trickle["body"], "1234567890");

  ASSERT_TRUE(waitForAnswer("cut", 10s)) << child->out();
  // The status came; the body is what arrived before the close, as with a
  // body cut short by the time limit.
  auto cut = answerFor("cut");
  EXPECT_EQ(cut["status_code"], 200) << cut.dump();
  EXPECT_EQ(cut["body"], "0123456789") << cut.dump();

  // The silent one is still waiting for its time limit; the tunnel is fine.
  EXPECT_TRUE(answerFor("never").is_null());
  p->send(deliverMessage("after", "POST", "/after", "").dump());
  EXPECT_TRUE(waitForAnswer("after", 5s)) << child->out();
  EXPECT_EQ(tunnel.connectionCount(), 1u);
}

}  // namespace
}  // namespace zv::test
