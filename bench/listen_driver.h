#pragma once
// Drives the real `zendrova listen` for the benchmarks: a test relay, a local
// server and the child process, and a sender that keeps N deliveries in
// flight through the tunnel, timing each from send to answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward_load.h"
#include "support/child_process.h"
#include "support/local_target.h"
#include "support/program_paths.h"
#include "support/run_binary.h"
#include "support/test_relay.h"
#include "support/tunnel_relay.h"

namespace zv::bench {

// A relay, a local server and `zendrova listen` (optionally started under
// a soft open-file limit, as on many systems).
struct ListenSetup {
  ListenSetup() = default;
  // `tls`: the relay serves HTTPS and the tunnel is wss.
  explicit ListenSetup(bool tls) : relay(zv::test::TestRelay::Options{tls}) {}

  zv::test::TestRelay relay;
  zv::test::TunnelRelay tunnel{relay};
  zv::test::LocalTarget local;
  zv::test::IsolatedHome home;
  std::unique_ptr<zv::test::ChildProcess> child;
  std::shared_ptr<zv::test::TunnelPeer> peer;
  // Raw bytes; when set, the relay hands it over as the session key and
  // the tunnel then signs and verifies, as with the hosted relay.
  std::string sessionKey;
  // More variables for the program (SSL_CERT_FILE for a TLS relay).
  std::map<std::string, std::optional<std::string>> env;
  // Another local server's port, in place of `local`.
  int targetPort = 0;

  // `extra`: more `listen` flags.
  bool start(int softFileLimit = 0, const std::vector<std::string>& extra = {}) {
    zv::test::storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
    if (!sessionKey.empty()) tunnel.setAuthReply(zv::test::TunnelAuthReply::ok(sessionKey));
    std::vector<std::string> args{"listen", "--host", "127.0.0.1", "--port", std::to_string(port())};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = ZV_BINARY;
    if (softFileLimit > 0) {
      args.insert(args.begin(), {"--nofile=" + std::to_string(softFileLimit) + ":", ZV_BINARY});
      program = "/usr/bin/prlimit";
    }
    auto vars = home.env();
    for (const auto& [name, value] : env) vars[name] = value;
    child = std::make_unique<zv::test::ChildProcess>(program, args, vars);
    peer = tunnel.waitForPeer(0, std::chrono::seconds(20));
    return peer != nullptr;
  }
  int port() const { return targetPort != 0 ? targetPort : local.port(); }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

// A deliver message text with a placeholder id, for bodies that are
// serialised once. With a session key it is signed once, now: the tunnel
// accepts the signature for a minute, and checks no nonce twice.
struct DeliverTemplate {
  std::string head, tail;
  DeliverTemplate(const std::string& path, const std::string& body, const std::string& sessionKey = "") {
    auto msg = zv::test::deliverMessage("@ID@", "POST", path, body);
    if (!sessionKey.empty()) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      const std::string nonce = "0123456789abcdef0123456789abcdef";
      msg["nonce"] = nonce;
      msg["ts"] = now;
      msg["sig"] = zv::test::relayHMAC(sessionKey, "deliver", nonce, now);
    }
    std::string text = msg.dump();
    auto at = text.find("@ID@");
    head = text.substr(0, at);
    tail = text.substr(at + 4);
  }
  std::string with(const std::string& id) const { return head + id + tail; }
};

// Keeps `inFlight` deliveries going through the tunnel until `count` are
// answered (at most five minutes). Ids start with `prefix`, so that runs
// against the same process never repeat one.
inline LoadResult throughTunnel(ListenSetup& s, int count, int inFlight, const DeliverTemplate& msg,
                                const std::string& prefix = "t") {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::map<std::string, Clock::time_point> sentAt;
  LoadResult r;
  std::atomic<int> sent{0}, done{0};
  auto sendOne = [&] {
    int i = sent++;
    if (i >= count) return;
    std::string id = prefix + std::to_string(i);
    {
      std::lock_guard lock(m);
      sentAt[id] = Clock::now();
    }
    s.peer->send(msg.with(id));
  };
  s.peer->setOnMessage([&](const std::string& raw) {
    auto at = raw.find("\"delivery_id\":\"");
    if (at == std::string::npos || raw.find("\"deliver_resp\"") == std::string::npos) return;
    at += 15;
    std::string id = raw.substr(at, raw.find('"', at) - at);
    {
      std::lock_guard lock(m);
      auto it = sentAt.find(id);
      if (it != sentAt.end()) {
        r.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      }
    }
    ++done;
    sendOne();
  });
  r.seconds = keepInFlight(count, inFlight, done, sendOne);
  s.peer->setOnMessage(nullptr);
  std::lock_guard lock(m);
  r.done = done;
  return r;
}

}  // namespace zv::bench
