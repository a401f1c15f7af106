#pragma once
// The account commands (status, logs, endpoints) against the test relay,
// with a stored login for it, HOME and LOCALAPPDATA in temporary folders
// and the clock read in UTC.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

namespace zv::test {

class AccountCommandTest : public ::testing::Test {
 protected:
  std::string credentialsPath() const { return home_.home.file(".config/zv/credentials.json"); }
  void logIn() { storeLoginFor(relay_, credentialsPath()); }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = home_.env();
    e["TZ"] = "UTC0";
    return e;
  }

  RunResult run(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env();
    return runProgram(o);
  }

  IsolatedHome home_;
  TestRelay relay_;
};

}  // namespace zv::test
