// `listen` and the open-file limit: the soft limit is raised at start, and
// when descriptors do run out one delivery fails, not the tunnel.
#include <fstream>
#include <sstream>

#include "integration/tunnel_fixture.h"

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

TEST_F(DescriptorLimitTest, RunningOutOfDescriptorsFailsDeliveriesNotTheTunnel) {
  storeLogin();
  auto child = listenLimited(40, 40);
  auto p = peer();
  ASSERT_TRUE(p);
  // One delivery answered while descriptors are free. Besides showing the
  // path works, it matters in the sanitizer build: UBSan checks the first
  // answer's virtual call with a probe that opens a pipe, which fails once
  // no descriptor is left and then reads as an invalid object.
  p->send(deliverMessage("first", "POST", "/", "").dump());
  ASSERT_EQ(p->waitForMessages(1, 20s).size(), 1u);

  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 1500ms}; });
  constexpr std::size_t count = 100;
  for (std::size_t i = 0; i < count; ++i) p->send(deliverMessage("d" + std::to_string(i), "POST", "/", "").dump());
  auto msgs = p->waitForMessages(1 + count, 60s);
  if (msgs.size() < 1 + count) ADD_FAILURE() << "listen said:\n" << child->out() << child->err();
  std::size_t ok = 0, failed = 0;
  for (const auto& m : msgs) {
    auto j = json::parse(m);
    if (j["type"] != "deliver_resp" || j["delivery_id"] == "first") continue;
    if (j["status_code"] == 200) {
      ++ok;
    } else {
      ++failed;
      EXPECT_EQ(j["status_code"], 0);
      EXPECT_FALSE(j.value("error", "").empty());
    }
  }
  EXPECT_EQ(ok + failed, count);
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u) << "the limit was not reached";

  // Descriptors free again: the same tunnel goes on delivering.
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", {}}; });
  p->send(deliverMessage("after", "POST", "/", "").dump());
  auto more = p->waitForMessages(msgs.size() + 1, 20s);
  ASSERT_GT(more.size(), msgs.size());
  EXPECT_EQ(json::parse(more.back())["delivery_id"], "after");
  EXPECT_EQ(json::parse(more.back())["status_code"], 200);
  EXPECT_EQ(tunnel.connectionCount(), 1u);
}

}  // namespace
}  // namespace zv::test
