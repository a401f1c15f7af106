/*
 * Turns the text of a rules file into checked rules and stops at the first error. Each array
 * element is decoded and then checked together with its raw JSON, since the raw object still shows
 * the keys while the decoded rule holds the values. Each layer puts its own context before the
 * message from below: the file, then the rule, then the field.
 */
#include "forward/rules_file.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "forward/target_url.h"

namespace zv::forward {

namespace {

// Keys are compared exactly, letter case included. A new rule key must be added here as well as to
// the decoder, or files that use it are refused.
constexpr std::array<std::string_view, 5> ruleKeys = {"id", "name", "matcher", "forwardTo", "enabled"};
constexpr std::array<std::string_view, 7> matcherKeys = {"text",   "regex",       "fields",  "methods",
                                                         "status", "transformed", "endpoint"};
// The error text in checkRule() spells these names out by hand, so change both together.
constexpr std::array<std::string_view, 5> fieldNames = {"path", "body", "source", "rule", "endpoint"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <std::size_t N>
Result<void> checkKeys(const json& object, const std::array<std::string_view, N>& names, std::string_view prefix) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!known(names, it.key())) return fail(fmt::format("unknown field {}", goQuote(std::string(prefix) + it.key())));
  }
  return {};
}

// The checks that decoding alone does not make.
Result<void> checkRule(const json& raw, const LocalRule& rule) {
  if (auto keys = checkKeys(raw, ruleKeys, ""); !keys) return keys;
  if (auto m = raw.find("matcher"); m != raw.end() && m->is_object()) {
    if (auto keys = checkKeys(*m, matcherKeys, "matcher."); !keys) return keys;
  }
  for (const auto& name : rule.Matcher.Fields) {
    if (!known(fieldNames, name)) {
      return fail(fmt::format("field \"matcher.fields\": unknown name {} (use path, body, source, rule or endpoint)",
                              goQuote(name)));
    }
  }
  if (rule.Matcher.Regex) {
    RE2::Options opts;
    opts.set_log_errors(false);
    // Compiled only to see whether it is valid, then dropped. Text of a rule without the regex
    // flag skips this, so "a(b" is fine there.
    RE2 re("(?i)" + rule.Matcher.Text, opts);
    if (!re.ok()) return fail(fmt::format("field \"matcher.text\": invalid regular expression: {}", re.error()));
  }
  if (rule.ForwardTo.empty()) {
    // A disabled rule may lack a target, but one that it does give is still checked below.
    if (rule.Enabled) return fail("field \"forwardTo\": an enabled rule needs a target");
    return {};
  }
  // A host needs no scheme; any scheme given must be http or https.
  const bool whole = rule.ForwardTo.find("://") != std::string::npos;
  const std::string url = whole ? rule.ForwardTo : "http://" + rule.ForwardTo;
  if (auto target = forward::checkTargetURL(url); !target) {
    return fail(fmt::format("field \"forwardTo\": {}", target.error().message()));
  }
  return {};
}

}  // namespace

Result<std::vector<LocalRule>> parseRules(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail("the file must hold a JSON array of rules");
  std::vector<LocalRule> rules;
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const json& raw = (*doc)[i];
    std::string label = fmt::format("rule [{}]", i);
    if (!raw.is_object()) return fail(fmt::format("{}: must be an object, not {}", label, jsonTypeName(raw)));
    // Read from the raw JSON, before decoding, so that a decoding error can give the rule's name
    // too.
    if (auto name = raw.find("name"); name != raw.end() && name->is_string() && !name->get<std::string>().empty()) {
      label += " " + goQuote(name->get<std::string>());
    }
    auto rule = forward::decodeLocalRule(raw);
    if (!rule) return fail(fmt::format("{}: {}", label, rule.error().message()));
    if (auto checked = checkRule(raw, *rule); !checked) {
      return fail(fmt::format("{}: {}", label, checked.error().message()));
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::vector<LocalRule>> loadRulesFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(Error::wrap(fmt::format("rules file {}", path), text.error()));
  auto rules = parseRules(*text);
  if (!rules) return fail(Error::wrap(fmt::format("rules file {}", path), rules.error()));
  return rules;
}

}  // namespace zv::forward
