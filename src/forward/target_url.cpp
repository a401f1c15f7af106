/*
 * Checks target URLs and joins them with request paths. checkTargetURL parses only to validate and
 * returns the caller's own spelling, while joinTargetPath works purely on text, so its result must
 * still be parsed before it is relied on.
 */
#include "forward/target_url.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/http_client.h"

namespace zv::forward {

namespace {

// Where the path of a URL starts: after "scheme://authority"; npos without one.
std::size_t pathStart(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  return url.find('/', scheme + 3);
}

// Only `text` is lower-cased, so `prefix` must be given in lower case.
bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

bool hasHTTPScheme(std::string_view text) {
  return startsWithFold(text, "http://") || startsWithFold(text, "https://");
}

Result<std::string> checkTargetURL(std::string_view url) {
  if (!hasHTTPScheme(url)) return fail("the URL must begin with http:// or https://");
  auto parsed = http::parseCurlURL(url, 0);
  if (!parsed) return fail(parsed.error());
  CURLU* u = parsed->get();
  if (http::curlURLPart(u, CURLUPART_HOST).empty()) return fail("the URL has no host");
  if (!http::curlURLPart(u, CURLUPART_USER).empty() || !http::curlURLPart(u, CURLUPART_PASSWORD).empty() ||
      std::string_view(url).find('@') != std::string_view::npos) {
    return fail("the URL may not hold user information; send credentials with --header instead");
  }
  // A query here would swallow the request path that is appended later.
  if (std::string_view(url).find_first_of("?#") != std::string_view::npos) {
    return fail("the URL may not hold a query or a fragment");
  }
  return std::string(url);
}

std::string joinTargetPath(std::string_view target, std::string_view path) {
  auto start = pathStart(target);
  if (start == std::string_view::npos || path.starts_with('?')) return fmt::format("{}{}", target, path);
  const bool slashBefore = target.ends_with('/');
  const bool slashAfter = path.starts_with('/');
  if (slashBefore && slashAfter) return fmt::format("{}{}", target, path.substr(1));
  if (!slashBefore && !slashAfter) return fmt::format("{}/{}", target, path);
  return fmt::format("{}{}", target, path);
}

}  // namespace zv::forward
