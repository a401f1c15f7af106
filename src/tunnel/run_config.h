#pragma once
// The daemon's run configuration: everything about one run of the tunnel
// that does not come from the stored credentials. Passed by value and never
// changed during the run.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forward/matcher.h"
#include "forward/rule_set.h"
#include "forward/trusted_cas.h"
#include "tunnel/server_wait.h"

namespace zv::tunnel {

struct Config {
  std::string ServerURL;  // empty: the credentials' server URL, else the default
  std::string Name;       // empty: the host name
  std::string Host;       // host of the default local target
  std::int64_t Port = 0;  // port of the default local target
  std::string Endpoints;  // comma-separated endpoint slugs or ids; empty: all
  std::string Version;    // sent with every connection
  bool ServiceMode = false;

  // The default target as a whole URL, possibly with a path prefix; empty:
  // "http://Host:Port".
  std::string ForwardTo{};
  // When set, the local rules in force, tried in order for every delivery;
  // they may be replaced during the run. Unset: every delivery goes to the
  // default target.
  std::shared_ptr<const forward::RuleSet> LiveRules{};
  // Added to, or replacing, the headers of every forwarded request; names
  // in canonical form.
  std::map<std::string, std::string> ExtraHeaders{};
  // Trusted for local HTTPS targets besides the system's store.
  std::shared_ptr<const forward::TrustedCAs> ExtraCAs{};
  // Local HTTPS targets are not verified (never the relay).
  bool InsecureLocalTLS = false;
  // At most this many local requests at once, the rest waiting in arrival
  // order; 0: as many as descriptors allow.
  std::size_t MaxInFlight = 0;
  // When set, deliveries whose local server is down wait for it there
  // instead of failing at once.
  std::shared_ptr<ServerWait> WaitForServer{};

  bool operator==(const Config&) const = default;
};

}  // namespace zv::tunnel
