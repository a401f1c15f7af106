#pragma once
// A relay with its tunnel side, a local target server, isolated folders with
// a stored login, and `zendrova listen` running against them.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/local_target.h"
#include "support/program_paths.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

namespace zv::test {

using namespace std::chrono_literals;

inline const std::string kSessionKey = "0123456789abcdef0123456789abcdef";

class TunnelTest : public ::testing::Test {
 protected:
  std::string credentialsPath() const { return home.home.file(".config/zv/credentials.json"); }

  // Stores a login for the relay's current tokens.
  void storeLogin(const std::string& daemonID = "") { storeLoginFor(relay, credentialsPath(), daemonID); }

  std::unique_ptr<ChildProcess> listen(std::vector<std::string> extra = {},
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    return listenOn(local.port(), std::move(extra), std::move(env));
  }

  // As listen, forwarding to another local port.
  std::unique_ptr<ChildProcess> listenOn(int port, std::vector<std::string> extra = {},
                                         std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"listen", "--host", "127.0.0.1", "--port", std::to_string(port), "--name", "box-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto vars = home.env();
    for (auto& [k, v] : env) vars[k] = v;
    return std::make_unique<ChildProcess>(ZV_BINARY, args, vars);
  }

  std::shared_ptr<TunnelPeer> peer(std::size_t index = 0) {
    auto p = tunnel.waitForPeer(index, 20s);
    if (!p) ADD_FAILURE() << "no tunnel connection " << index;
    return p;
  }

  // Members in this order: the tunnel side goes before the relay it uses.
  TestRelay relay;
  TunnelRelay tunnel{relay};
  LocalTarget local;
  IsolatedHome home;
};

inline nlohmann::ordered_json parseOrdered(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

inline std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace zv::test
