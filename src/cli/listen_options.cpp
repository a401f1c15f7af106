#include "cli/listen_options.h"

#include <fmt/format.h>

#include "base/headers.h"
#include "cli/console/history_view.h"
#include "cmdline/command.h"
#include "base/text.h"
#include "forward/target_url.h"

namespace zv::cli {

Result<void> checkTargetFlags(const ListenOptions& opts) {
  if (!opts.forwardToGiven) return {};
  if (opts.targetFlagsGiven) return fail("--forward-to replaces --host and --port; give one or the other");
  if (auto url = forward::checkTargetURL(opts.forwardTo); !url) {
    // A URL with user information may hold a password: not repeated.
    if (opts.forwardTo.find('@') != std::string::npos) {
      return fail("invalid --forward-to URL: " + url.error().message());
    }
    return fail(fmt::format("invalid --forward-to URL {}: {}", goQuote(opts.forwardTo), url.error().message()));
  }
  return {};
}

Result<void> checkMaxInFlight(const ListenOptions& opts) {
  if (opts.maxInFlight < 0) return fail(fmt::format("invalid --max-in-flight {}: must be 0 or more", opts.maxInFlight));
  return {};
}

Result<std::map<std::string, std::string>> parseHeaderFlags(const std::vector<std::string>& values) {
  std::map<std::string, std::string> headers;
  for (const auto& raw : values) {
    auto invalid = [&raw](std::string_view why) {
      return fail(fmt::format("invalid header {}: {}", goQuote(raw), why));
    };
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
    // character. The raw text is searched, so a line break at either end is refused too.
    if (raw.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return invalid("line breaks and NUL are not allowed");
    }
    auto colon = raw.find(':');
    if (colon == std::string::npos) return invalid("use \"Name: value\"");
    std::string_view name = trimASCIISpace(std::string_view(raw).substr(0, colon));
    if (!isHeaderToken(name)) return invalid("the name is not a valid header name");
    std::string canonical = canonicalHeaderKey(name);
    // Comparing the canonical form also catches other spellings, such as "content-length".
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Trailer") {
      return invalid("this header is set by the request itself");
    }
    // "x-a: 1" followed by "X-A: 2" leaves one entry holding "2"; "X-A:" stores an empty value.
    headers[canonical] = std::string(trimASCIISpace(std::string_view(raw).substr(colon + 1)));
  }
  return headers;
}

void addForwardingFlags(cmdline::Command& cmd) {
  cmd.addStringFlag("forward-to", 0, "",
                    "Local URL to forward webhooks to, path prefix allowed (replaces --host and --port)");
  cmd.addStringArrayFlag("header", 'H', "Header to add to every forwarded request, \"Name: value\" (repeatable)");
  cmd.addStringFlag("rules", 0, "", "JSON file of local forwarding rules, reloaded when it changes");
  cmd.addStringFlag("ca-file", 0, "", "PEM file of a CA to trust for HTTPS local targets");
  cmd.addBoolFlag("insecure", 0, false, "Do not verify TLS certificates of HTTPS local targets");
  cmd.addBoolFlag("json", 0, false, "Print every event as one JSON object per line on standard output");
  cmd.addIntFlag("max-in-flight", 0, 0,
                 "At most this many local requests at once, the rest waiting in arrival order (0: as many as "
                 "descriptors allow)");
  cmd.addBoolFlag("wait-for-server", 0, false,
                  "Retry deliveries while the local server is down; keep those it misses and deliver them when it is "
                  "back");
  cmd.addStringFlag("hold-for", 0, "15m", "With --wait-for-server, give up deliveries kept longer than this (90s, 10m, 2h)");
  cmd.addIntFlag("hold-max", 0, 1000, "With --wait-for-server, keep at most this many deliveries (the oldest are given up)");
}

Result<std::int64_t> checkHoldFlags(const ListenOptions& opts) {
  auto ms = parseSince(opts.holdFor);
  if (!ms || *ms <= 0) return fail(fmt::format("invalid --hold-for {}: use a duration such as 90s, 10m or 2h", goQuote(opts.holdFor)));
  if (opts.holdMax < 1) return fail(fmt::format("invalid --hold-max {}: must be 1 or more", opts.holdMax));
  return *ms;
}

void addInspectFlags(cmdline::Command& cmd) {
  cmd.addStringFlag("inspect-addr", 0, std::string(kDefaultInspectAddr),
                    "Address of the inspector page (the next free port when the default is taken)");
  cmd.addBoolFlag("no-inspect", 0, false, "Do not serve the inspector page");
}

void readForwardingFlags(const cmdline::Command& cmd, ListenOptions& opts) {
  opts.forwardToGiven = cmd.flagChanged("forward-to");
  opts.forwardTo = cmd.getString("forward-to");
  opts.headers = cmd.getStringArray("header");
  opts.rulesFile = cmd.getString("rules");
  opts.caFile = cmd.getString("ca-file");
  opts.insecure = cmd.getBool("insecure");
  opts.json = cmd.getBool("json");
  opts.maxInFlight = cmd.getInt("max-in-flight");
  opts.waitForServer = cmd.getBool("wait-for-server");
  opts.holdFor = cmd.getString("hold-for");
  opts.holdMax = cmd.getInt("hold-max");
}

}  // namespace zv::cli
