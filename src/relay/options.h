#pragma once
// Values of the relay's command line that several commands share.

#include <string>

#include "base/error.h"

namespace zv::relay {

// LOCALAPPDATA\zendrova-relay, else ~/.local/share/zendrova-relay.
std::string defaultDataDir();

struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};
// "127.0.0.1:8787", "[::1]:8787" or "localhost:0".
Result<ListenAddress> parseListenAddress(const std::string& text);

}  // namespace zv::relay
