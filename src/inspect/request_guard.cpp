/*
 * Decides whether a request may proceed, returning the reason when it may not. Host is checked for
 * all methods; those other than GET and HEAD also need the token and a matching Origin.
 */
#include "inspect/request_guard.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

namespace zv::inspect {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The port is required: with port 4040, "LOCALHOST:4040" passes and plain "localhost" does not.
bool hostAllowed(const GuardConfig& config, std::string_view host) {
  const std::string suffix = ":" + std::to_string(config.port);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string name = lower(host.substr(0, host.size() - suffix.size()));
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  return std::ranges::any_of(config.extraHosts, [&](const std::string& h) { return lower(h) == name; });
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. Sizes are compared first because it
// reads equally many from both, and an empty configured token matches nothing.
bool sameSecret(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> refuseRequest(const GuardConfig& config, const GuardInput& in) {
  if (!in.host || !hostAllowed(config, *in.host)) return "this server answers only to its loopback address";
  if (in.method == "GET" || in.method == "HEAD") return std::nullopt;
  if (!in.token || !sameSecret(*in.token, config.token)) return "missing or wrong X-Zendrova-Token";
  // Host has already passed its check, so Origin is held to a known name.
  if (!in.origin || *in.origin != "http://" + *in.host) return "cross-origin request refused";
  return std::nullopt;
}

}  // namespace zv::inspect
