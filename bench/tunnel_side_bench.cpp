// What the tunnel's own thread does for one delivery, without sockets: the
// protocol reading a signed "deliver" (signature check, parse, payload), the
// request built from it (Base64 decode, preview), and the signed answer
// framed. Each step is also timed alone. Prints microseconds per operation
// (the median of several rounds) for an empty body and a 1 MiB body.
//
// Usage: tunnel_side_bench [rounds (7)] [1 MiB operations per round (100)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/base64_blocks.h"
#include "forward/local_request.h"
#include "support/tunnel_relay.h"
#include "tunnel/delivery.h"
#include "tunnel/tunnel_client.h"
#include "wire/protocol.h"
#include "wire/signing.h"

using namespace zv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string sessionKey(32, 'k');

// Median over rounds of the time per operation, in microseconds.
double perOp(int rounds, int ops, const std::function<void()>& op) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < ops; ++i) op();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ops);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string signedDeliver(const std::string& body) {
  auto msg = test::deliverMessage("dlv_1", "POST", "/hook", body, {{"Content-Type", "application/json"}});
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string nonce(32, 'a');
  msg["nonce"] = nonce;
  msg["ts"] = now;
  msg["sig"] = test::relayHMAC(sessionKey, "deliver", nonce, now);
  return msg.dump();
}

// A client that has finished its handshake with a session key.
tunnel::TunnelClient servingClient() {
  tunnel::TunnelClient client({"token", "dmn_1", "bench"}, tunnel::TunnelLimits{});
  (void)client.opened(wire::SystemInfo{});
  (void)client.authWritten({});
  std::string ok = R"({"type":"auth_ok","daemon_id":"dmn_1","session_key":")" + base64Encode(sessionKey) + R"("})";
  (void)client.received(ok);
  return client;
}

void row(const char* name, const std::string& body, int rounds, int ops) {
  const std::string raw = signedDeliver(body);
  const std::string text = base64Encode(body);
  auto client = servingClient();
  if (client.state() != tunnel::TunnelClient::State::Serving) {
    std::printf("%s: the handshake did not finish\n", name);
    return;
  }
  std::size_t sink = 0;
  // Read, verified, parsed and turned into its local request, as the
  // tunnel's thread does before handing it to the forwarder.
  const double whole = perOp(rounds, ops, [&] {
    for (auto& a : client.received(raw)) {
      if (auto* d = std::get_if<tunnel::action::Deliver>(&a)) {
        auto req = forward::replayedRequest(d->payload, std::move(d->payload.Body));
        sink += req.body.size() + tunnel::cappedBody(req.body).size();
      }
    }
  });
  const double decode = perOp(rounds, ops, [&] { sink += base64Decode(text)->size(); });
  const std::string answerBody(std::min<std::size_t>(body.size(), 65536), 'x');
  const std::map<std::string, std::string> answerHeaders{{"Content-Type", "text/plain"}};
  const double answer = perOp(rounds, ops, [&] {
    auto env = wire::signingEnvelopeFor("deliver_resp", sessionKey);
    sink += wire::frameDeliverResp("dlv_1", 200, answerHeaders, answerBody, 3, "", &**env).size();
  });
  const double sign = perOp(rounds, ops * 10, [&] { sink += wire::signingEnvelopeFor("deliver_resp", sessionKey)->has_value(); });
  std::printf("%s: deliver read to local request %.1f us (Base64 decode alone %.1f us); signed answer framed %.1f us "
              "(signing envelope alone %.2f us)%s\n",
              name, whole, decode, answer, sign, sink == 0 ? " (nothing made)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int bigOps = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  row("empty body", "{}", rounds, bigOps * 200);
  row("1 MiB body", big, rounds, bigOps);
  // Each way of decoding Base64 on its own (a kernel the processor lacks
  // falls back to the scalar way).
  const std::string text = base64Encode(big);
  std::size_t sink = 0;
  std::printf("1 MiB body, Base64 decode by kernel:");
  for (auto [kernel, name] : {std::pair{Base64Kernel::scalar, "scalar"}, std::pair{Base64Kernel::ssse3, "ssse3"},
                              std::pair{Base64Kernel::avx2, "avx2"}}) {
    const double us = perOp(rounds, bigOps, [&] { sink += base64DecodeWith(text, kernel)->size(); });
    std::printf(" %s %.1f us%s", name, us, base64BlockDecoder(kernel) || kernel == Base64Kernel::scalar ? "" : " (absent)");
  }
  std::printf("%s\n", sink == 0 ? " (nothing made)" : "");
  return 0;
}
