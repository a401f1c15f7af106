/*
 * Decides by a header's name alone whether its value is secret, and copies header maps with those
 * values replaced.
 */
#include "history/redact.h"

#include <algorithm>
#include <array>

namespace zv::history {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Shifts ASCII letters only, so the result does not depend on the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

bool isSecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> exact = {"authorization", "proxy-authorization", "cookie",
                                                            "set-cookie"};
  static constexpr std::array<std::string_view, 4> parts = {"secret", "token", "signature", "api-key"};
  const std::string n = lower(name);
  // These names must match whole, the parts below anywhere: "X-Auth-Token" is secret,
  // "X-Cookie-Policy" is not. Entries in both lists must be lower case.
  if (std::find(exact.begin(), exact.end(), n) != exact.end()) return true;
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return n.find(p) != std::string::npos; });
}

std::map<std::string, std::string> redactHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  // The name stays, so a reader still sees that the header was there.
  for (const auto& [k, v] : headers) out.emplace(k, isSecretHeader(k) ? std::string(redactedValue) : v);
  return out;
}

}  // namespace zv::history
