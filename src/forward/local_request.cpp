#include "forward/local_request.h"

#include <string_view>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/headers.h"
#include "base/text.h"
#include "http/http_client.h"
#include "forward/target_url.h"

namespace zv::forward {

namespace {

// The explicit length keeps the NUL in the search set; a view of the bare literal would end before
// it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Set by the real request, never by the webhook.
bool isFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

Reach reachOf(CURLU* u) {
  return Reach{asciiLower(http::curlURLPart(u, CURLUPART_SCHEME)), http::curlURLPart(u, CURLUPART_USER),
               http::curlURLPart(u, CURLUPART_PASSWORD), asciiLower(http::curlURLPart(u, CURLUPART_HOST)),
               http::curlURLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string forwardPath(const wire::deliverPayload& p) {
  std::string path = p.Path;
  if (path.empty() && !p.URL.empty()) {
    auto parsed = boost::urls::parse_uri_reference(p.URL);
    if (parsed) path = parsed->path();
  }
  if (path.empty()) path.push_back('/');
  return path;
}

Result<std::string> buildRequestURL(const std::string& raw, const ForwardRequest& req, const TargetInfo& target) {
  auto full = http::parseCurlURL(raw, CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (!full) return fail(full.error());
  if (!target.reach) return fail(target.error);
  if (reachOf(full->get()) != *target.reach) {
    return fail(fmt::format("request URL {} leaves the target {}", goQuote(raw), goQuote(req.target)));
  }
  std::string url = http::curlURLPart(full->get(), CURLUPART_URL);
  if (url.empty()) return fail(fmt::format("parse {}: malformed URL", goQuote(raw)));
  return url;
}

}  // namespace

ForwardRequest replayedRequest(const wire::deliverPayload& payload) { return replayedRequest(payload, payload.Body); }

ForwardRequest replayedRequest(const wire::deliverPayload& payload, std::string bodyText) {
  ForwardRequest req;
  req.method = payload.Method.empty() ? "POST" : payload.Method;
  req.path = forwardPath(payload);
  req.headers = payload.Headers;
  if (payload.BodyDecoded) {
    req.body = std::move(bodyText);
  } else if (auto decoded = base64Decode(bodyText)) {
    req.body = std::move(*decoded);
  } else {
    req.body = std::move(bodyText);
  }
  return req;
}

TargetInfo targetInfo(const std::string& target) {
  TargetInfo info;
  auto base = http::parseCurlURL(target, 0);
  if (!base) {
    info.error = base.error().message();
    return info;
  }
  info.reach = reachOf(base->get());
  info.proxy = http::proxyForURL(target);
  return info;
}

Result<std::string> requestURL(const ForwardRequest& req, const TargetInfo& target) {
  return buildRequestURL(joinTargetPath(req.target, req.path), req, target);
}

Result<std::string> RequestURLs::of(const ForwardRequest& req, const TargetInfo& target) {
  constexpr std::size_t kRemembered = 256, kLongest = 1024;
  std::string raw = joinTargetPath(req.target, req.path);
  std::string key;
  if (target.reach && raw.size() + req.target.size() < kLongest) {
    key = raw + '\n' + req.target;
    if (auto it = made_.find(key); it != made_.end()) return it->second;
  }
  auto url = buildRequestURL(raw, req, target);
  if (url && !key.empty()) {
    if (made_.size() >= kRemembered) made_.clear();
    made_.emplace(std::move(key), *url);
  }
  return url;
}

Result<std::map<std::string, std::string>> requestHeaders(const ForwardRequest& req,
                                                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    std::string canonical = canonicalHeaderKey(name);
    // The framing names are compared exactly, so this must follow the canonical form. Skipped
    // headers are not validated and cannot refuse the request.
    if (isFramingHeader(canonical)) continue;
    if (!isHeaderToken(canonical)) return fail(fmt::format("invalid header field name {}", goQuote(name)));
    if (hasLineBreakOrNul(value)) return fail(fmt::format("invalid header field value for {}", goQuote(canonical)));
    headers[canonical] = value;
  }
  // The framing filter does not apply to `extra`, so a Host given there is kept.
  for (const auto& [name, value] : extra) headers[name] = value;
  return headers;
}

bool sendsBody(const ForwardRequest& req) {
  return req.method != "HEAD" &&
         (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
}

std::vector<std::string> curlHeaderLines(const std::map<std::string, std::string>& headers, bool withBody) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 3);
  for (const auto& [name, value] : headers) {
    // To curl, "Name:" removes a header; "Name;" sends it with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (std::string_view own : {"Accept", "Expect"}) {
    if (!headers.contains(std::string(own))) lines.push_back(std::string(own) + ":");
  }
  if (withBody && !headers.contains("Content-Type")) lines.push_back("Content-Type:");
  return lines;
}

}  // namespace zv::forward
