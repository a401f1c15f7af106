/*
 * Decides whether a failed delivery may be sent again, paces the attempts, and reduces a target
 * URL to its host and port.
 */
#include "forward/refused_retry.h"

#include <algorithm>


namespace zv::forward {

bool mayRetry(const ForwardResult& result) {
  return result.outcome == ForwardResult::Outcome::noResponse && result.refused;
}

std::chrono::milliseconds RefusedRetry::next() {
  // Zero marks a fresh or reset state. Successive calls give 100, 200, 400, 800, 1600 and then
  // 2000 ms, as 3200 is capped.
  last_ = last_.count() == 0 ? first : std::min(last_ * 2, longest);
  return last_;
}

std::string serverAddress(std::string_view target) {
  std::string_view rest = target;
  std::string_view defaultPort = "80";
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) == "https") defaultPort = "443";
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A port follows the last colon, unless that colon is inside "[v6]".
  auto colon = rest.rfind(':');
  // In "[::1]" a "]" follows the last colon, so there is no port and the result is "[::1]:80".
  bool hasPort = colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos;
  if (hasPort) return std::string(rest);
  return std::string(rest) + ":" + std::string(defaultPort);
}

}  // namespace zv::forward
