#pragma once
// The daemon's run configuration: everything about one run of the tunnel
// that does not come from the stored credentials. Passed by value and never
// changed during the run.

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/matcher.h"

namespace zv::daemon {

struct Config {
  std::string ServerURL;  // empty: the credentials' server URL, else the default
  std::string Name;       // empty: the host name
  std::string Host;       // host of the default local target
  std::int64_t Port = 0;  // port of the default local target
  std::string Endpoints;  // comma-separated endpoint slugs or ids; empty: all
  std::string Version;    // sent with every connection
  std::vector<LocalRule> LocalRules;  // tried in order for every delivery
  bool ServiceMode = false;

  bool operator==(const Config&) const = default;
};

}  // namespace zv::daemon
