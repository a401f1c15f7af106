/*
 * Starts the programs, waits for the text that shows each is ready, and reads the ports they chose
 * from their output. startRelay comes first because it sets url and client, which the login and
 * the REST calls use. listen also needs startReceiver, for the port to forward to, and a stored
 * login. The credentials file links the steps: login has the client program write it, and restData
 * takes its access token from there.
 */
#pragma once
// The real zendrova-relay (and its sample receiver) as child processes on
// 127.0.0.1 with free ports, the real zendrova logged in against it, and a
// small HTTP client for the entrance and the REST API.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/program_paths.h"
#include "support/run_binary.h"

namespace zv::test {

using namespace std::chrono_literals;

// The text after `prefix` up to the end of its line.
inline std::string lineAfter(const std::string& text, const std::string& prefix) {
  // Without a final newline, find gives npos and substr simply takes the rest of the text; a
  // missing prefix gives an empty string.
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

inline int portOfURL(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class RelayTest : public ::testing::Test {
 protected:
  std::string dataDir() const { return data.file("relay"); }
  std::string credentialsPath() const { return home.home.file(".config/zv/credentials.json"); }

  // Safe to call again after the old relay has been killed: process, url and client are all
  // replaced. A failed ASSERT leaves only this function, not the test that called it.
  void startRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serve", "--demo", "--data", dataDir(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay = std::make_unique<ChildProcess>(ZV_RELAY_BINARY, args, home.env());
    // The "Listening on" line must already be in the output when this text appears, since url is
    // read next without another wait.
    ASSERT_TRUE(relay->waitForOut("--password-stdin <", 30s)) << relay->out() << relay->err();
    url = lineAfter(relay->out(), "Listening on ");
    ASSERT_FALSE(url.empty());
    client = std::make_unique<httplib::Client>("127.0.0.1", portOfURL(url));
    client->set_read_timeout(40, 0);
  }

  void startReceiver() {
    receiver = std::make_unique<ChildProcess>(ZV_RELAY_BINARY,
                                              std::vector<std::string>{"sample-receiver", "--listen", "127.0.0.1:0"},
                                              home.env());
    // The first newline means the whole line with the address has arrived; reading earlier could
    // cut the port short.
    ASSERT_TRUE(receiver->waitForOut("\n", 20s)) << receiver->err();
    receiverPort = portOfURL(lineAfter(receiver->out(), "Sample receiver listening on "));
  }

  std::string demoPassword() const {
    // The relay writes this file in its data folder, so it can be read only after startRelay.
    // Trailing newlines are not part of the password.
    std::string pw = readWholeFile(dataDir() + "/demo-password");
    while (!pw.empty() && pw.back() == '\n') pw.pop_back();
    return pw;
  }

  RunResult login(const std::string& password) const {
    return home.run({"login", "--server", url, "--email", "demo@example.com", "--password-stdin"}, password + "\n");
  }

  std::unique_ptr<ChildProcess> listen() const {
    auto p = std::make_unique<ChildProcess>(
        ZV_BINARY,
        std::vector<std::string>{"listen", "--host", "127.0.0.1", "--port", std::to_string(receiverPort), "--name",
                                 "e2e-box"},
        home.env());
    // EXPECT rather than ASSERT, because ASSERT returns nothing and cannot be used in a function
    // with a result.
    EXPECT_TRUE(p->waitForOut("[connected]", 30s)) << p->out() << p->err();
    return p;
  }

  // Invalid JSON gives a discarded value instead of an exception, but calling value() on that
  // throws, so a login must be stored first.
  nlohmann::json storedLogin() const { return nlohmann::json::parse(readWholeFile(credentialsPath()), nullptr, false); }

  // GET on the REST API with the stored access token; the parsed "data".
  nlohmann::json restData(const std::string& path) const {
    httplib::Headers h{{"Authorization", "Bearer " + storedLogin().value("access_token", "")}};
    auto res = client->Get(path, h);
    // A failed request marks the test as failed and returns null, whose size is 0; -1 stands for
    // no response at all.
    if (!res || res->status != 200) {
      ADD_FAILURE() << path << ": " << (res ? res->status : -1) << " " << (res ? res->body : "");
      return nullptr;
    }
    return nlohmann::json::parse(res->body, nullptr, false).value("data", nlohmann::json());
  }

  // Members are destroyed in reverse order, so the process objects go before the folders they work
  // in.
  TempDir data;
  IsolatedHome home;
  std::unique_ptr<ChildProcess> relay, receiver;
  std::string url;
  int receiverPort = 0;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace zv::test
