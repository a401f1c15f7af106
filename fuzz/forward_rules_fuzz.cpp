// Forward rules as stored (JSON) and as tested against a delivery: a rule
// list that decodes writes back to the same rules, and the chosen target is
// the default or the target of an enabled rule, never anything else.
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "forward/matcher.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zv::forward;
  FuzzedDataProvider in(data, size);
  MatchInput delivery;
  delivery.Method = in.ConsumeRandomLengthString(16);
  delivery.Path = in.ConsumeRandomLengthString(64);
  delivery.Body = in.ConsumeRandomLengthString(256);
  delivery.Source = in.ConsumeRandomLengthString(32);
  delivery.EndpointName = in.ConsumeRandomLengthString(32);
  delivery.EndpointID = in.ConsumeRandomLengthString(32);
  delivery.RuleName = in.ConsumeRandomLengthString(32);
  delivery.Transformed = in.ConsumeBool();

  auto doc = zv::json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return 0;
  std::vector<LocalRule> rules;
  for (const auto& item : doc) {
    auto rule = decodeLocalRule(item);
    if (!rule) return 0;
    auto again = decodeLocalRule(zv::json::parse(localRuleJSON(*rule).dump()));
    FUZZ_CHECK(again && *again == *rule);
    rules.push_back(std::move(*rule));
  }

  const std::string fallback = "http://127.0.0.1:3000";
  std::string target = SelectForwardTarget(rules, fallback, delivery);
  bool known = target == fallback;
  for (const auto& rule : rules) {
    if (rule.Enabled && target == "http://" + rule.ForwardTo) known = true;
  }
  FUZZ_CHECK(known);
  return 0;
}
