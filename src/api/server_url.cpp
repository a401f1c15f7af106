/*
 * Replaces an empty server URL with a default that a build can override by defining the macro.
 */
#include "api/server_url.h"

#ifndef ZV_DEFAULT_SERVER_URL
#define ZV_DEFAULT_SERVER_URL "https://api.zendrova.com"
#endif

namespace zv::api {

const std::string DefaultServerURL = ZV_DEFAULT_SERVER_URL;

std::string serverURLOr(std::string_view url) { return url.empty() ? DefaultServerURL : std::string(url); }

}  // namespace zv::api
