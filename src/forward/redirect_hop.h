#pragma once
// What the next request of a followed redirect is, the way libcurl makes it
// with the options the forwarder sets (follow on, no POSTREDIR): a method
// curl picks itself (GET, POST, HEAD) may change, a method given as text
// stays on the request line whatever happens to the body. Both HTTP paths
// use it, so that a redirect goes the same way on either.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::forward {

struct HopMethod {
  enum class Mode { get, post, head };
  Mode mode = Mode::get;                 // post: the body and its Content-Length go along
  std::optional<std::string> custom{};   // the request line's method when it is not curl's own

  // The request's method as the forwarder hands it to curl.
  static HopMethod of(const std::string& method, bool withBody);
  std::string lineMethod() const;
  bool withBody() const { return mode == Mode::post; }
  // After an answer of `status` that is followed: 301 and 302 turn a POST
  // into a GET, 303 anything but a HEAD.
  HopMethod afterRedirect(int status) const;
};

// The URL a Location leads to from `base`, as curl resolves and encodes it;
// fails with curl's text for a Location it cannot parse.
Result<std::string> resolveLocation(const std::string& base, std::string_view location);

}  // namespace zv::forward
