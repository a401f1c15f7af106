/*
 * Checks the exact text an event stream opens with, given the log and the last event id the client
 * reports. Ids count up from 1 and the log keeps only the newest events, so the answer is a hello,
 * a replay of what was missed, or a reset.
 */
#include "inspect/event_log.h"

#include <gtest/gtest.h>

namespace zv::inspect {
namespace {

TEST(EventLogTest, ResumesAfterTheLastSeenEvent) {
  EventLog log(3);
  for (int i = 1; i <= 5; ++i) log.append("delivery", "{\"id\":" + std::to_string(i) + "}");
  // Kept: 3, 4, 5.
  struct Case {
    std::optional<std::string> lastEventId;
    std::string expected;
  };
  // Id 2 is itself dropped but still resumes, because the next event needed, 3, is kept. A hello
  // or reset carries the newest id, 5.
  const std::vector<Case> cases = {
      {std::nullopt, "retry: 2000\n\nid: 5\nevent: hello\ndata: {}\n\n"},
      {"5", "retry: 2000\n\n"},
      {"3", "retry: 2000\n\nid: 4\nevent: delivery\ndata: {\"id\":4}\n\nid: 5\nevent: delivery\ndata: {\"id\":5}\n\n"},
      {"2", "retry: 2000\n\nid: 3\nevent: delivery\ndata: {\"id\":3}\n\nid: 4\nevent: delivery\ndata: {\"id\":4}\n\n"
            "id: 5\nevent: delivery\ndata: {\"id\":5}\n\n"},
      {"1", "retry: 2000\n\nid: 5\nevent: reset\ndata: {}\n\n"},   // 2 is gone
      {"9", "retry: 2000\n\nid: 5\nevent: reset\ndata: {}\n\n"},   // from an earlier run
      {"x", "retry: 2000\n\nid: 5\nevent: reset\ndata: {}\n\n"},
      {"", "retry: 2000\n\nid: 5\nevent: reset\ndata: {}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamOpening(log, c.lastEventId), c.expected) << c.lastEventId.value_or("none");
}

TEST(EventLogTest, EmptyLogResumesFromZero) {
  EventLog log;
  EXPECT_EQ(streamOpening(log, std::nullopt), "retry: 2000\n\nid: 0\nevent: hello\ndata: {}\n\n");
  log.append("cleared", "{}");
  EXPECT_EQ(streamOpening(log, "0"), "retry: 2000\n\nid: 1\nevent: cleared\ndata: {}\n\n");
}

}  // namespace
}  // namespace zv::inspect
