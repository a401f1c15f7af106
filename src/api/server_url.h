#pragma once
// The server URL every command falls back to when neither a flag nor the
// stored login names one.

#include <string>
#include <string_view>

namespace zv::api {

// The service's default API URL, fixed at build time.
extern const std::string DefaultServerURL;

// `url`, or DefaultServerURL when it is empty.
std::string serverURLOr(std::string_view url);

}  // namespace zv::api
