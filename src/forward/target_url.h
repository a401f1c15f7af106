#pragma once
// Local targets given as whole URLs ("https://localhost:8443/webhooks"):
// checked once when they are given, and joined with each delivery's path.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::forward {

// Accepts an http or https URL with a host, an optional port and an
// optional path prefix; refuses user information (credentials belong in a
// header, not in a URL that is printed), a query and a fragment. Returns
// the URL unchanged.
Result<std::string> checkTargetURL(std::string_view url);

// The request URL of a delivery. A target without a path takes the path as
// it is (a path that leaves the target's host is then refused by the
// forwarder); a target with a path prefix is joined to the path with exactly
// one slash between them, and a path that starts with "?" is glued on.
// Dot segments are resolved within the path first: a delivery never reaches
// above the target's own path.
std::string joinTargetPath(std::string_view target, std::string_view path);

// `path` (a query or fragment after it untouched) with its "." and ".."
// segments resolved within it, a dot also when written %2e or %2E: ".."
// never climbs above the path's own root. "/a/b/../c" is "/a/c", "/../x"
// is "/x", "/a/%2e%2E" is "/".
std::string resolveDotSegments(std::string_view path);

// True when `text` begins with "http://" or "https://" (any letter case).
bool hasHTTPScheme(std::string_view text);

}  // namespace zv::forward
