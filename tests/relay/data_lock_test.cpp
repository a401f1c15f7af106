// One relay per data folder: a second `serve` refuses at once, and a killed
// relay's lock does not outlive it.

#include <gmock/gmock.h>

#include "relay/relay_fixture.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(RelayTest, ASecondServeOnTheSameDataFolderRefusesAndAKilledOnesLockEndsWithIt) {
  startRelay();
  const int firstPid = relay->pid();
  const std::vector<std::string> args{"serve", "--data", dataDir(), "--listen", "127.0.0.1:0"};

  ChildProcess second(ZV_RELAY_BINARY, args, home.env());
  auto code = second.waitExit(20s);
  ASSERT_TRUE(code) << "the second relay kept running: " << second.out();
  EXPECT_NE(*code, 0);
  EXPECT_THAT(second.err(), HasSubstr("data folder " + dataDir() + " is in use by another zendrova-relay (PID " +
                                      std::to_string(firstPid) + "); stop it or choose another --data\n"));
  EXPECT_THAT(second.out(), Not(HasSubstr("Listening on")));
  ASSERT_TRUE(client->Get("/hooks/github"));  // the first one still serves

  relay->kill();
  ChildProcess next(ZV_RELAY_BINARY, args, home.env());
  EXPECT_TRUE(next.waitForOut("Listening on ", 30s)) << next.err();
}

}  // namespace
}  // namespace zv::test
