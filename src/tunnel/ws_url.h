#pragma once
// The tunnel URL derived from the server URL: ws/wss scheme, the tunnel
// path, and the optional endpoint selection in the query.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv::tunnel {

Result<std::string> buildWSURL(const std::string& serverURL, const std::string& endpoints);
// The exported form, used by `listen` to show the URL.
Result<std::string> WSURL(const std::string& serverURL, const std::string& endpoints);

// Form encoding of a query: names in ascending order, values in their
// order, space as '+', everything but letters, digits and -_.~ escaped.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values);
// Splits a raw query into its pairs; malformed pairs are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(const std::string& rawQuery);

}  // namespace zv::tunnel
