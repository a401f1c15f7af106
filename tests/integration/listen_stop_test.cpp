// How `listen` ends on a stop request: what is in flight is answered and
// recorded, the page's file goes, and the process ends by the signal it was
// sent; a second Ctrl+C does not wait.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "integration/forwarding_fixture.h"

namespace zv::test {
namespace {

class ListenStopTest : public ForwardingTest {
 protected:
  std::string pageFile() const { return home.localAppData.file("zv/inspect.json"); }
  json historyRows() const {
    auto r = runZv({"history", "list", "--json", "-n", "100"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
};

TEST_F(ListenStopTest, ATerminationRequestAnswersAndRecordsWhatIsInFlight) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 400ms}; });
    storeLogin();
    auto child = listenWith({"--forward-to", localURL(local.port())});
    auto p = peer(static_cast<std::size_t>(sig == SIGTERM ? 0 : 1));
    ASSERT_TRUE(p);
    ASSERT_TRUE(std::filesystem::exists(pageFile()));
    const std::string prefix = sig == SIGTERM ? "dlv_term" : "dlv_intr";
    for (int i = 0; i < 3; ++i) p->send(deliverMessage(prefix + std::to_string(i), "POST", "/slow", "x").dump());
    for (int i = 0; i < 100 && local.requestCount() < (sig == SIGTERM ? 3u : 6u); ++i)
      std::this_thread::sleep_for(20ms);
    ::kill(child->pid(), sig);
    auto code = child->waitExit(10s);
    ASSERT_TRUE(code) << child->err();
    EXPECT_EQ(*code, -1) << "ended by the signal";
    EXPECT_FALSE(std::filesystem::exists(pageFile()));
    std::size_t answered = 0;
    for (const auto& [id, answer] : answers(p->messages())) answered += id.starts_with(prefix);
    EXPECT_EQ(answered, 3u) << "the answers in flight were written before the end";
    std::size_t recorded = 0;
    for (const auto& row : historyRows()) recorded += row["delivery_id"].get<std::string>().starts_with(prefix);
    EXPECT_EQ(recorded, 3u);
  }
}

TEST_F(ListenStopTest, ASecondInterruptEndsItAtOnce) {
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 20000ms}; });
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("dlv_stuck", "POST", "/stuck", "x").dump());
  for (int i = 0; i < 100 && local.requestCount() < 1; ++i) std::this_thread::sleep_for(20ms);
  const auto sentAt = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGINT);
  std::this_thread::sleep_for(100ms);
  ::kill(child->pid(), SIGINT);
  auto code = child->waitExit(10s);
  ASSERT_TRUE(code) << child->err();
  EXPECT_EQ(*code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 1500ms) << "it waited for the delivery";
}

}  // namespace
}  // namespace zv::test
