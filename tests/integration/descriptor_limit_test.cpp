// `listen` and the open-file limit: the soft limit is raised at start, and
// deliveries beyond what the hard limit allows wait for a free descriptor
// instead of failing.
#include <fstream>
#include <sstream>

#include "integration/tunnel_fixture.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

using nlohmann::json;

// Fields of /proc/PID/limits for open files: soft and hard.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class DescriptorLimitTest : public TunnelTest {
 protected:
  // `listen` started by prlimit with the given soft and hard limits.
  std::unique_ptr<ChildProcess> listenLimited(int soft, int hard) {
    return std::make_unique<ChildProcess>(
        "/usr/bin/prlimit",
        std::vector<std::string>{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), ZV_BINARY,
                                 "listen", "--host", "127.0.0.1", "--port", std::to_string(local.port())},
        home.env());
  }
};

TEST_F(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  storeLogin();
  auto child = listenLimited(64, 4096);
  ASSERT_TRUE(peer());
  EXPECT_EQ(openFileLimits(child->pid()), (std::pair<std::string, std::string>{"4096", "4096"}));
}

TEST_F(DescriptorLimitTest, DeliveriesWaitForAFreeDescriptorWhilePingsGoOn) {
  storeLogin();
  // The hard limit too: it cannot be raised.
  constexpr int limit = 64;
  auto child = listenLimited(limit, limit);
  auto p = peer();
  ASSERT_TRUE(p);
  EXPECT_EQ(openFileLimits(child->pid()), (std::pair<std::string, std::string>{"64", "64"}));
  // One delivery answered while descriptors are free. Besides showing the
  // path works, it matters in the sanitizer build: UBSan checks the first
  // answer's virtual call with a probe that opens a pipe, which fails once
  // no descriptor is left and then reads as an invalid object.
  p->send(deliverMessage("first", "POST", "/", "").dump());
  ASSERT_EQ(p->waitForMessages(1, 20s).size(), 1u);

  // Far more held at once than descriptors allow: the rest wait their turn.
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 1000ms}; });
  constexpr std::size_t count = 150;
  for (std::size_t i = 0; i < count; ++i) p->send(deliverMessage("d" + std::to_string(i), "POST", "/", "").dump());
  // Pings do not wait behind them.
  p->send(R"({"type":"ping","ping_id":"png_while_waiting"})");
  auto msgs = p->waitForMessages(1 + count + 1, 60s);
  if (msgs.size() < 2 + count) ADD_FAILURE() << "listen said:\n" << child->out() << child->err();
  std::size_t ok = 0, pingAt = msgs.size(), lastAnswerAt = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto j = json::parse(msgs[i]);
    if (j["type"] == "ping_resp") pingAt = i;
    if (j["type"] != "deliver_resp" || j["delivery_id"] == "first") continue;
    lastAnswerAt = i;
    if (j["status_code"] == 200) {
      ++ok;
    } else {
      ADD_FAILURE() << msgs[i];
    }
  }
  EXPECT_EQ(ok, count);
  EXPECT_LT(pingAt, lastAnswerAt);
  // Held at once: fewer than the limit, more than one.
  EXPECT_LT(local.peakConcurrent(), static_cast<std::size_t>(limit));
  EXPECT_GT(local.peakConcurrent(), 1u);
  EXPECT_EQ(tunnel.connectionCount(), 1u);
}

}  // namespace
}  // namespace zv::test
