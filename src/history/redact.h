#pragma once
// Header values that are secrets are hidden wherever the history is shown
// or exported; the store keeps them, because a replay must be exact.

#include <concepts>
#include <map>
#include <string>
#include <string_view>

namespace zv::history {

inline constexpr std::string_view redactedValue = "[redacted]";

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and any name
// containing "secret", "token", "signature" or "api-key" (case ignored).
bool isSecretHeader(std::string_view name);

std::map<std::string, std::string> redactHeaders(const std::map<std::string, std::string>& headers);
// Every value of a repeated name stays, each redacted alike. (A template, so
// that a braced list still means the map above.)
template <typename Headers>
  requires std::same_as<Headers, std::multimap<std::string, std::string>>
Headers redactHeaders(const Headers& headers) {
  Headers out;
  for (const auto& [k, v] : headers) out.emplace_hint(out.end(), k, isSecretHeader(k) ? std::string(redactedValue) : v);
  return out;
}

}  // namespace zv::history
