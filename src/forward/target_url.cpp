#include "forward/target_url.h"

#include <vector>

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

// "." or "..", either of whose dots may be written %2e: servers decode
// them before they look at the segments.
int dotCount(std::string_view segment) {
  int dots = 0;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

std::string resolveDotSegments(std::string_view path) {
  const auto end = path.find_first_of("?#");
  std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end);
  std::string_view p = path.substr(0, end);
  const bool rooted = p.starts_with('/');
  if (rooted) p.remove_prefix(1);
  std::vector<std::string_view> kept;
  for (std::size_t at = 0;;) {
    const auto slash = p.find('/', at);
    const bool last = slash == std::string_view::npos;
    std::string_view segment = p.substr(at, last ? std::string_view::npos : slash - at);
    const int dots = dotCount(segment);
    if (dots == 2 && !kept.empty()) kept.pop_back();
    if (dots == 0) {
      kept.push_back(segment);
    } else if (last) {
      kept.emplace_back();  // "/a/b/.." is the folder "/a/", slash kept
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  out += rest;
  return out;
}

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

std::string joinTargetPath(std::string_view target, std::string_view rawPath) {
  auto start = pathStart(target);
  // Glued to a target without a path, a path that does not begin with "/"
  // runs into the authority; the forwarder refuses what that reaches.
  if (start == std::string_view::npos && !rawPath.starts_with('/')) return fmt::format("{}{}", target, rawPath);
  // Resolved before the join, so that no ".." climbs into the target's prefix.
  const std::string resolved = resolveDotSegments(rawPath);
  std::string_view path = resolved;
  if (start == std::string_view::npos || path.starts_with('?')) return fmt::format("{}{}", target, path);
  const bool slashBefore = target.ends_with('/');
  const bool slashAfter = path.starts_with('/');
  if (slashBefore && slashAfter) return fmt::format("{}{}", target, path.substr(1));
  if (!slashBefore && !slashAfter) return fmt::format("{}/{}", target, path);
  return fmt::format("{}{}", target, path);
}

}  // namespace zv::forward
