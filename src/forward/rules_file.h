#pragma once
// Local forwarding rules kept in a file (`listen --rules`): a JSON array of
// rule records, checked strictly so that a typing error stops `listen`
// with the rule and the field named, instead of a rule that never matches.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forward/matcher.h"

namespace zv::forward {

// The rules of a file's text. Refused: anything but an array of objects,
// an unknown key, a value of the wrong type, an unknown name in "fields",
// a regular expression that does not compile, and an enabled rule without a
// usable "forwardTo" (host[:port][/prefix], or an http or https URL).
Result<std::vector<LocalRule>> parseRules(std::string_view text);

// Reads and parses the file; errors begin with "rules file PATH: ".
Result<std::vector<LocalRule>> loadRulesFile(const std::string& path);

}  // namespace zv::forward
