#pragma once
// Header values that are secrets are hidden wherever the history is shown
// or exported; the store keeps them, because a replay must be exact.

#include <map>
#include <string>
#include <string_view>

namespace zv::history {

inline constexpr std::string_view redactedValue = "[redacted]";

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and any name
// containing "secret", "token", "signature" or "api-key" (case ignored).
bool isSecretHeader(std::string_view name);

std::map<std::string, std::string> redactHeaders(const std::map<std::string, std::string>& headers);

}  // namespace zv::history
