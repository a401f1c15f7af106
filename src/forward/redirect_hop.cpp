/*
 * Works out what the next hop of a followed redirect looks like: its method and its absolute URL.
 * of() reduces a request to a mode plus optional method text, afterRedirect() derives a changed
 * copy, and lineMethod() turns either state back into the word sent. resolveLocation() is
 * independent of that state and leaves the URL rules to curl.
 */
#include "forward/redirect_hop.h"

#include <fmt/format.h>

#include "http/http_client.h"

namespace zv::forward {

HopMethod HopMethod::of(const std::string& method, bool withBody) {
  HopMethod m;
  if (method == "HEAD") {
    m.mode = Mode::head;
  } else if (withBody) {
    m.mode = Mode::post;
    if (method != "POST") m.custom = method;
  } else if (method != "GET") {
    // A POST without a body lands here too: mode get, custom "POST", so a 302 leaves it a POST.
    m.custom = method;
  }
  return m;
}

std::string HopMethod::lineMethod() const {
  if (custom) return *custom;
  switch (mode) {
    case Mode::head: return "HEAD";
    case Mode::post: return "POST";
    default: return "GET";
  }
}

HopMethod HopMethod::afterRedirect(int status) const {
  // The copy keeps custom: a PUT with a body loses the body on a 302 but lineMethod() still
  // answers "PUT".
  HopMethod next = *this;
  if ((status == 301 || status == 302) && mode == Mode::post) next.mode = Mode::get;
  if (status == 303 && mode == Mode::post) next.mode = Mode::get;
  return next;
}

Result<std::string> resolveLocation(const std::string& base, std::string_view location) {
  http::ensureCurlInitialised();
  http::CurlUrl u(curl_url());
  if (!u) return fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("The redirect target URL could not be parsed: {}", curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  const std::string loc(location);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return fail(fmt::format("The redirect target URL could not be parsed: {}", curl_url_strerror(rc)));
  }
  std::string url = http::curlURLPart(u.get(), CURLUPART_URL);
  if (url.empty()) return fail("The redirect target URL could not be parsed: Malformed input to a URL function");
  return url;
}

}  // namespace zv::forward
