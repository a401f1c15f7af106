#pragma once
// Header values that are secrets are hidden wherever the history is shown
// or exported; the store keeps them, because a replay must be exact. The
// rule itself (which names are secrets) is base/secret_names.

#include <map>
#include <string>
#include <string_view>

#include "base/secret_names.h"

namespace zv::history {

inline constexpr std::string_view redactedValue = redactedText;

inline bool isSecretHeader(std::string_view name) { return isSecretHeaderName(name); }

template <class Headers>
Headers redactHeaders(const Headers& headers) {
  return redactSecretHeaders(headers);
}

inline std::map<std::string, std::string> redactHeaders(const std::map<std::string, std::string>& headers) {
  return redactHeaders<std::map<std::string, std::string>>(headers);
}

}  // namespace zv::history
