#pragma once
// The fixture of the `listen` forwarding tests: `listen` started with the
// forwarding flags, and deliveries sent and answered through a tunnel peer.
#include <map>
#include <thread>

#include "integration/tunnel_fixture.h"
#include "support/program_paths.h"

namespace zv::test {

using nlohmann::json;

class ForwardingTest : public TunnelTest {
 protected:
  // `listen` without --host/--port, so that --forward-to may be given.
  std::unique_ptr<ChildProcess> listenWith(std::vector<std::string> flags) {
    std::vector<std::string> args{"listen", "--name", "box-1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<ChildProcess>(ZV_BINARY, args, home.env());
  }

  std::string localURL(std::uint16_t port, const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // The deliver_resp answers among a peer's messages, by delivery id.
  static std::map<std::string, json> answers(const std::vector<std::string>& messages) {
    std::map<std::string, json> out;
    for (const auto& m : messages) {
      auto j = json::parse(m);
      if (j.value("type", "") == "deliver_resp") out[j["delivery_id"]] = j;
    }
    return out;
  }

  // Sends the deliveries and waits for all their answers.
  // Sends the deliveries and waits for their answers; returns every answer
  // the peer has had so far.
  std::map<std::string, json> deliverAll(TunnelPeer& p, const std::vector<json>& messages) {
    const std::size_t wanted = answers(p.messages()).size() + messages.size();
    for (const auto& m : messages) p.send(m.dump());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answers(p.messages()).size() < wanted && std::chrono::steady_clock::now() < deadline) {
      p.waitForMessages(p.messages().size() + 1, 100ms);
    }
    return answers(p.messages());
  }

  RunResult runZv(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = home.env();
    return runProgram(o);
  }

  // Runs `history list --json` until it holds `n` rows (the recorder writes
  // on its own thread).
  json waitForRows(std::size_t n) {
    json rows;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      auto r = runZv({"history", "list", "--json", "-n", "100"});
      if (r.exitCode == 0) rows = json::parse(r.out, nullptr, false);
      if (rows.is_array() && rows.size() >= n) return rows;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "history has " << rows.dump() << ", wanted " << n << " rows";
    return rows;
  }

  TempDir files;
};

}  // namespace zv::test
