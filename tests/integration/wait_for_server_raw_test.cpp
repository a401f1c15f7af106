// `listen --wait-for-server` never sends a delivery twice: once the local
// server may have read any of it, a failure is final.
#include <thread>

#include "integration/forwarding_fixture.h"
#include "support/raw_local_server.h"

namespace zv::test {
namespace {

TEST_F(ForwardingTest, WaitForServerNeverRetriesARequestTheServerHasRead) {
  // Reads the request, then ends the connection without an answer.
  RawLocalServer server([](const ReceivedRequest&) {
    Reply r;
    r.pieces.push_back({300ms, ""});
    return r;
  });
  storeLogin();
  auto child = listenWith({"--forward-to", server.url(), "--wait-for-server"});
  auto p = peer();
  ASSERT_TRUE(p);
  auto got = deliverAll(*p, {deliverMessage("d1", "POST", "/orders", "x")});
  ASSERT_EQ(got.size(), 1u) << child->out() << child->err();
  EXPECT_EQ(got["d1"]["status_code"], 0);
  EXPECT_TRUE(got["d1"].contains("error"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(child->out().find("[waiting]"), std::string::npos) << child->out();
  EXPECT_EQ(child->out().find("[held]"), std::string::npos) << child->out();
}

}  // namespace
}  // namespace zv::test
