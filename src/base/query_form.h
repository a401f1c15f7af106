#pragma once
// Go-style query form encoding (url.Values): names in ascending order,
// values in their order, space as '+', everything but letters, digits and
// -_.~ escaped.

#include <map>
#include <string>
#include <vector>

namespace zv {

using QueryValues = std::map<std::string, std::vector<std::string>>;

std::string encodeQuery(const QueryValues& values);
// Splits a raw query into its pairs; malformed pairs are dropped.
QueryValues parseQuery(const std::string& rawQuery);

}  // namespace zv
