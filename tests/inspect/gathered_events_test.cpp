#include "inspect/gathered_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zv::inspect {
namespace {

using namespace std::chrono_literals;

struct Published {
  std::thread::id thread;
  std::string type;
  std::string data;
};

// Events pushed from delivery threads come out on the loop's thread, all of
// them and in the order they were pushed, once the gathering time is over.
TEST(GatheredEventsTest, PushedEventsComeOutInOrderOnTheLoopThread) {
  boost::asio::io_context ioc;
  std::vector<Published> out;
  GatheredEvents<std::pair<std::string, std::string>> gathered(ioc, 5ms, [&](std::pair<std::string, std::string> e) {
    out.push_back({std::this_thread::get_id(), std::move(e.first), std::move(e.second)});
  });
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) gathered.push({i % 2 == 0 ? "pending" : "settled", std::to_string(i)});
  });
  producer.join();
  const auto loopThread = std::this_thread::get_id();
  ioc.run_for(2s);  // ends once the run is published: nothing else keeps it busy

  ASSERT_EQ(out.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(out[i].thread, loopThread);
    EXPECT_EQ(out[i].data, std::to_string(i));
    EXPECT_EQ(out[i].type, i % 2 == 0 ? "pending" : "settled");
  }
}

// An event made on the loop itself (the list cleared) goes out after what
// had gathered before it, and nothing is published twice.
TEST(GatheredEventsTest, PublishingAtOnceKeepsTheOrderAndRepeatsNothing) {
  boost::asio::io_context ioc;
  std::vector<std::string> out;
  GatheredEvents<std::string> gathered(ioc, 20ms, [&](std::string type) { out.push_back(std::move(type)); });
  gathered.push("delivery");
  boost::asio::post(ioc, [&] {
    gathered.publishGathered();
    out.push_back("cleared");
    gathered.push("delivery");
  });
  ioc.run_for(2s);

  EXPECT_EQ(out, (std::vector<std::string>{"delivery", "cleared", "delivery"}));
}

}  // namespace
}  // namespace zv::inspect
