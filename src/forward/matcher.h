#pragma once
// Local forwarding rules: a delivery goes to the target of the first enabled
// rule whose criteria hold, else to the run's default target.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zv::forward {

// The facts of one delivery that rules are tested against.
struct MatchInput {
  std::string Method;
  std::string Path;
  std::string Body;  // the body preview
  std::string Source;
  std::string EndpointName;
  std::string EndpointID;
  std::string RuleName;
  bool Transformed = false;
};

struct Matcher {
  std::string Text;
  bool Regex = false;
  std::vector<std::string> Fields;  // empty: path, body, source, rule, endpoint
  std::vector<std::string> Methods;
  std::string Status;       // carried, never tested
  std::string Transformed;  // "yes", "no", or no constraint
  std::string Endpoint;     // compared with the delivery's endpoint id

  // Whether every criterion holds for the delivery. Never fails: a regular
  // expression that does not compile simply does not match.
  bool Matches(const MatchInput& in) const;
  // True when no field is set at all.
  bool IsZero() const;

  bool operator==(const Matcher&) const = default;
};

struct LocalRule {
  std::string ID;
  std::string Name;
  forward::Matcher Matcher;
  std::string ForwardTo;  // host[:port][/prefix] for http, or a whole http(s) URL
  bool Enabled = false;

  bool operator==(const LocalRule&) const = default;
};

// The first enabled rule with a target that matches; null when none does.
const LocalRule* selectForwardRule(const std::vector<LocalRule>& rules, const MatchInput& in);
// A rule's base URL: "http://" + ForwardTo, or ForwardTo itself when it names its scheme.
std::string ruleTarget(const LocalRule& rule);

// The base URL ("http://" + ForwardTo, or ForwardTo itself when it names
// its scheme) of the first enabled rule with a target that matches, else `defaultTarget` unchanged.
std::string SelectForwardTarget(const std::vector<LocalRule>& rules, std::string_view defaultTarget,
                                const MatchInput& in);

// The header's value, found by exact name first, then ignoring case; empty
// when absent.
std::string headerValue(const std::map<std::string, std::string>& headers, std::string_view name);

// The steps of Matches.
std::vector<std::string_view> fieldValues(const std::vector<std::string>& fields, const MatchInput& in);
bool anyMatch(const std::vector<std::string_view>& values, const std::function<bool(std::string_view)>& test);
// Whether `needle` occurs in `haystack` once both are lower-cased.
bool containsFold(std::string_view haystack, std::string_view needle);

// JSON forms of stored rule lists. Matcher keys are left out when empty.
ordered_json matcherJSON(const Matcher& m);
ordered_json localRuleJSON(const LocalRule& rule);
Result<Matcher> decodeMatcher(const json& value);
Result<LocalRule> decodeLocalRule(const json& value);

}  // namespace zv::forward
