#pragma once
// The tunnel URL derived from the server URL: ws/wss scheme, the tunnel
// path, and the optional endpoint selection in the query.

#include <string>

#include "base/error.h"

namespace zv::tunnel {

Result<std::string> buildWSURL(const std::string& serverURL, const std::string& endpoints);
// The exported form, used by `listen` to show the URL.
Result<std::string> WSURL(const std::string& serverURL, const std::string& endpoints);

}  // namespace zv::tunnel
