#include "inspect/inspect_address.h"

#include <charconv>

namespace zv::inspect {

Result<InspectAddress> parseInspectAddress(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return fail("invalid --inspect-addr \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon separates the port, so "[::1]:4040" splits into "[::1]" and "4040". An
  // unbracketed "::1" splits into ":" and "1", and the colon left in the host is what gets it
  // refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("use ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return invalid("the port must be a number from 0 to 65535");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid("put an IPv6 address in brackets");
  }
  if (host.empty()) return invalid("the address is missing");
  InspectAddress out;
  out.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  out.port = static_cast<unsigned short>(port);
  return out;
}

}  // namespace zv::inspect
