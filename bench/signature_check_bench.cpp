// What checking a delivery's signature costs: on the tunnel's reading thread,
// SignatureChecker::deliveryReceived for a Stripe-signed delivery of each
// body size (the secrets file read at most every two seconds, one HMAC over
// the body, the verdict kept for the history; bodies above 64 KiB only noted
// there), the same for an endpoint without a secret whose headers name a
// scheme, and the check itself (verify), which large bodies get on the
// forwarding thread once answered.
//
// Usage: signature_check_bench [deliveries per size (20000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/arrival_check.h"
#include "signature/sign.h"
#include "signature/verify.h"
#include "support/run_binary.h"

namespace {

class Discard : public zv::tunnel::Emitter {
 public:
  void Emit(const zv::tunnel::Event&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::TempDir dir;
  const std::string path = signature::secretsPath(dir.path());
  signature::Secrets secrets;
  secrets.set({"stripe", {.scheme = signature::Scheme::stripe}, "whsec_bench_secret_0123456789"});
  if (!signature::saveSecrets(path, secrets)) return 1;
  daemon::SecretsWatch watch(path);
  Discard console;
  daemon::SignatureChecker checker(watch, console);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::printf("%-10s %-12s %18s %14s\n", "body", "endpoint", "arrival us/deliv", "verify us");
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{16} << 10, std::size_t{256} << 10, std::size_t{1} << 20}) {
    const std::string body(size, 'x');
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    if (!signature::sign({.scheme = signature::Scheme::stripe}, "whsec_bench_secret_0123456789", headers, body, now)) {
      return 1;
    }
    for (const char* endpoint : {"stripe", "no-secret"}) {
      const int rounds = size >= (std::size_t{256} << 10) ? n / 20 : n;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        const std::string id = "dlv_" + std::to_string(i);
        checker.deliveryReceived(tunnel::ReceivedDelivery{id, "evt", "ep_1", endpoint, "", false, "POST", "/hook",
                                                          headers, body, "http://127.0.0.1:1", "", 0});
        (void)checker.take(id);
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
      const auto verifyStart = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        (void)signature::verify({.scheme = signature::Scheme::stripe}, "whsec_bench_secret_0123456789", headers, body,
                                now);
      }
      const double verifyUs =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - verifyStart).count() / rounds;
      std::printf("%-10zu %-12s %18.2f %14.2f\n", size, endpoint, us, verifyUs);
    }
  }
  return 0;
}
