/*
 * Works out the default data directory from the environment and splits a listen address into host
 * and port.
 */
#include "relay/options.h"

#include <charconv>

#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::relay {

std::string defaultDataDir() {
  const std::string local = platform::getEnv("LOCALAPPDATA");
  if (!local.empty()) return joinPath({local, "zendrova-relay"});
  return joinPath({platform::homeDir(), ".local", "share", "zendrova-relay"});
}

Result<ListenAddress> parseListenAddress(const std::string& text) {
  // The last colon separates the port, so "[::1]:8787" gives "[::1]" and "8787"; the brackets are
  // stripped below.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("listen address " + text + " is not HOST:PORT");
  ListenAddress out;
  out.host = text.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // serve parses the host as a literal IP address, so this name has to be translated here.
  if (out.host == "localhost") out.host = "127.0.0.1";
  const std::string port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole text, so "80x" fails. The range check comes before the
  // narrowing to unsigned short.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("listen address " + text + ": port must be a number from 0 to 65535");
  }
  out.port = static_cast<unsigned short>(value);
  return out;
}

}  // namespace zv::relay
