/*
 * Chooses the target a delivery is forwarded to, and converts rules to and from JSON.
 * SelectForwardTarget walks the rules in list order until one is enabled, has a target and
 * matches, so the order of the list decides between overlapping rules. Matcher::Matches tests
 * method, transformation and endpoint before it gathers field values and searches them for the
 * text. Nothing is kept between calls.
 */
#include "forward/matcher.h"

#include <array>

#include <re2/re2.h>

#include "base/unicode_text.h"
#include "forward/target_url.h"

namespace zv::forward {

namespace {

constexpr std::array<std::string_view, 5> defaultFields = {"path", "body", "source", "rule", "endpoint"};

// An empty list accepts any method, and case is ignored: "post" accepts "POST".
bool methodAccepted(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  for (const auto& m : methods) {
    if (equalFold(m, method)) return true;
  }
  return false;
}

// The "(?i)" prefix makes the pattern ignore case, as containsFold does for plain text.
// PartialMatch is unanchored, so "hook" is found in "/webhook/1"; a rule that wants the whole
// value needs ^ and $.
bool regexMatchesAny(const std::string& text, const std::vector<std::string_view>& values) {
  RE2::Options opts;
  // A bad pattern is a non-match, not a log line.
  opts.set_log_errors(false);
  // Compiled afresh for every test: rules may change between deliveries.
  RE2 re("(?i)" + text, opts);
  if (!re.ok()) return false;
  return anyMatch(values, [&](std::string_view v) { return RE2::PartialMatch(v, re); });
}

}  // namespace

// The views point into `in`, which must outlive them. An unknown field name adds nothing, so a
// list of only unknown names yields no values and a non-empty Text cannot match.
std::vector<std::string_view> fieldValues(const std::vector<std::string>& fields, const MatchInput& in) {
  std::vector<std::string_view> values;
  auto collect = [&](std::string_view name) {
    if (name == "path") {
      values.emplace_back(in.Path);
    } else if (name == "body") {
      values.emplace_back(in.Body);
    } else if (name == "source") {
      values.emplace_back(in.Source);
    } else if (name == "rule") {
      values.emplace_back(in.RuleName);
    } else if (name == "endpoint") {
      values.emplace_back(in.EndpointName);
    }
  };
  if (fields.empty()) {
    for (auto name : defaultFields) collect(name);
  } else {
    for (const auto& name : fields) collect(name);
  }
  return values;
}

bool anyMatch(const std::vector<std::string_view>& values, const std::function<bool(std::string_view)>& test) {
  for (auto v : values) {
    if (test(v)) return true;
  }
  return false;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  return toLowerText(haystack).find(toLowerText(needle)) != std::string::npos;
}

bool Matcher::Matches(const MatchInput& in) const {
  if (!methodAccepted(Methods, in.Method)) return false;
  // The comparison is exact: text other than "yes" and "no" puts no constraint on the delivery.
  if (Transformed == "no" && in.Transformed) return false;
  if (Transformed == "yes" && !in.Transformed) return false;
  if (!Endpoint.empty() && !equalFold(Endpoint, in.EndpointID)) return false;
  // Without a text, Regex and Fields play no part, and a matcher with no other criteria holds for
  // every delivery.
  if (Text.empty()) return true;
  auto values = fieldValues(Fields, in);
  if (Regex) return regexMatchesAny(Text, values);
  return anyMatch(values, [&](std::string_view v) { return containsFold(v, Text); });
}

// Status counts here although Matches ignores it, so a matcher with only a Status is not zero yet
// matches everything.
bool Matcher::IsZero() const {
  return Text.empty() && !Regex && Fields.empty() && Methods.empty() && Status.empty() && Transformed.empty() &&
         Endpoint.empty();
}

// The result points into `rules`, so it is valid only while that vector lives unchanged. A caller
// using a RuleSet must hold on to its snapshot.
const LocalRule* selectForwardRule(const std::vector<LocalRule>& rules, const MatchInput& in) {
  for (const auto& rule : rules) {
    // A matching rule without a target is passed over, leaving later rules their chance.
    if (!rule.Enabled || rule.ForwardTo.empty()) continue;
    if (rule.Matcher.Matches(in)) return &rule;
  }
  return nullptr;
}

std::string ruleTarget(const LocalRule& rule) {
  // A target that names its scheme (an https one, say) is a whole URL.
  if (hasHTTPScheme(rule.ForwardTo)) return rule.ForwardTo;
  return "http://" + rule.ForwardTo;
}

std::string SelectForwardTarget(const std::vector<LocalRule>& rules, std::string_view defaultTarget,
                                const MatchInput& in) {
  const LocalRule* rule = selectForwardRule(rules, in);
  return rule ? ruleTarget(*rule) : std::string(defaultTarget);
}

std::string headerValue(const std::map<std::string, std::string>& headers, std::string_view name) {
  if (auto it = headers.find(std::string(name)); it != headers.end()) return it->second;
  // If several spellings differ only in case, the first in the map's key order wins. An absent
  // header and an empty one both give "".
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

ordered_json matcherJSON(const Matcher& m) {
  // Starting from object() makes an empty matcher print as {} instead of null.
  ordered_json j = ordered_json::object();
  if (!m.Text.empty()) j["text"] = m.Text;
  if (m.Regex) j["regex"] = true;
  if (!m.Fields.empty()) j["fields"] = m.Fields;
  if (!m.Methods.empty()) j["methods"] = m.Methods;
  if (!m.Status.empty()) j["status"] = m.Status;
  if (!m.Transformed.empty()) j["transformed"] = m.Transformed;
  if (!m.Endpoint.empty()) j["endpoint"] = m.Endpoint;
  return j;
}

ordered_json localRuleJSON(const LocalRule& rule) {
  ordered_json j;
  j["id"] = rule.ID;
  j["name"] = rule.Name;
  j["matcher"] = matcherJSON(rule.Matcher);
  j["forwardTo"] = rule.ForwardTo;
  j["enabled"] = rule.Enabled;
  return j;
}

// The pattern is not compiled here, so a matcher with a bad one decodes without error and then
// matches nothing.
Result<Matcher> decodeMatcher(const json& value) {
  Matcher m;
  auto read = FieldReader(value, "Matcher")
                  .text("text", m.Text)
                  .boolean("regex", m.Regex)
                  .textList("fields", m.Fields)
                  .textList("methods", m.Methods)
                  .text("status", m.Status)
                  .text("transformed", m.Transformed)
                  .text("endpoint", m.Endpoint)
                  .finish();
  if (!read) return fail(read.error());
  return m;
}

Result<LocalRule> decodeLocalRule(const json& value) {
  LocalRule r;
  FieldReader reader(value, "LocalRule");
  auto read = reader.text("id", r.ID)
                  .text("name", r.Name)
                  .text("forwardTo", r.ForwardTo)
                  .boolean("enabled", r.Enabled)
                  .finish();
  if (!read) return fail(read.error());
  // With no matcher to read, the rule keeps a default one, which has no criteria and so holds for
  // every delivery.
  if (const json* m = reader.raw("matcher")) {
    auto matcher = decodeMatcher(*m);
    if (!matcher) return fail(matcher.error());
    r.Matcher = std::move(*matcher);
  }
  return r;
}

}  // namespace zv::forward
