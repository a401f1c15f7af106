#pragma once
// The flags of `listen` (and of `install`, which stores them for the
// service), and the checks they get before anything starts.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/history_flags.h"

namespace zv::cmdline {
class Command;
}

namespace zv::cli {

struct ListenOptions {
  std::int64_t port = 8080;
  std::string host = "localhost";
  std::string name;
  std::string endpoints;
  bool targetFlagsGiven = false;  // --host or --port given explicitly
  bool forwardToGiven = false;
  std::string forwardTo;             // a whole URL, replacing host and port
  std::vector<std::string> headers;  // "Name: value", in order
  std::string rulesFile;
  std::string caFile;
  bool insecure = false;
  bool json = false;
  std::int64_t maxInFlight = 0;  // 0: as many as descriptors allow
  bool inspect = true;           // serve the inspector page (--no-inspect turns it off)
  std::string inspectAddr = "127.0.0.1:4040";
  bool inspectAddrGiven = false;
  HistoryFlags history{};
  // Deliveries whose local server is down wait for it (--wait-for-server),
  // kept at most --hold-for and at most --hold-max of them.
  bool waitForServer = false;
  std::string holdFor = "15m";
  std::int64_t holdMax = 1000;
};

// Refuses a --hold-for that is not a duration and a --hold-max below 1;
// the duration in milliseconds.
Result<std::int64_t> checkHoldFlags(const ListenOptions& opts);

// Refuses --forward-to together with --host or --port, and a --forward-to
// URL that is not a usable local target.
Result<void> checkTargetFlags(const ListenOptions& opts);

// Refuses a negative --max-in-flight.
Result<void> checkMaxInFlight(const ListenOptions& opts);

// The -H values as a map from canonical name to value, a later value
// replacing an earlier one. Each must be "Name: value" with a token name,
// no CR, LF or NUL, and not a header the request itself sets (Host,
// Content-Length, Transfer-Encoding, Trailer).
Result<std::map<std::string, std::string>> parseHeaderFlags(const std::vector<std::string>& values);

// The forwarding flags that `listen` and `install` share: --forward-to,
// -H/--header, --rules, --ca-file, --insecure, --json, --max-in-flight,
// --wait-for-server, --hold-for and --hold-max.
void addForwardingFlags(cmdline::Command& cmd);
// The inspector page's flags that `listen` and `install` share:
// --inspect-addr and --no-inspect.
inline constexpr std::string_view kDefaultInspectAddr = "127.0.0.1:4040";
void addInspectFlags(cmdline::Command& cmd);

// Their values into `opts` (--host and --port are the caller's).
void readForwardingFlags(const cmdline::Command& cmd, ListenOptions& opts);

}  // namespace zv::cli
