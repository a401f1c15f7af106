/*
 * Checks how a delivery is matched against local rules and which target it is then forwarded to.
 * Most tests start from the same sample delivery and change one property, so that a result can be
 * traced to a single criterion. Matcher decides on one delivery, SelectForwardTarget walks the
 * rules in order with it and falls back to the default target, and headerValue supplies the source
 * text that a rule can search. The Unicode tests pin down the case rules underneath, and the JSON
 * test the form in which a rule is written and read back.
 */
#include "forward/matcher.h"

#include <gtest/gtest.h>

#include "base/unicode_text.h"

namespace zv::forward {
namespace {

// The expected results in the tables depend on these exact values. The endpoint name and ID share
// no text, so a case can tell which of the two was searched.
MatchInput delivery() {
  MatchInput in;
  in.Method = "POST";
  in.Path = "/orders/created";
  in.Body = R"({"amount":42,"currency":"eur"})";
  in.Source = "stripe";
  in.EndpointName = "Shop Webhooks";
  in.EndpointID = "ep_ABC123";
  in.RuleName = "payments";
  in.Transformed = false;
  return in;
}

TEST(Matcher, Criteria) {
  struct Case {
    std::string name;
    Matcher m;
    bool transformed;
    bool want;
  };
  // An empty field list means the default fields, not no fields: "STRIPE" is found in the source
  // and "Orders/CREATED" in the path without either being listed.
  auto text = [](std::string t, std::vector<std::string> fields = {}, bool regex = false) {
    Matcher m;
    m.Text = std::move(t);
    m.Fields = std::move(fields);
    m.Regex = regex;
    return m;
  };
  // Takes a callable that fills in an otherwise empty matcher, so each case shows just the
  // criteria it sets. Criteria left empty do not constrain the match.
  auto with = [](auto set) {
    Matcher m;
    set(m);
    return m;
  };
  // Criteria are combined with "and". Transformed constrains only as exactly "yes" or "no", and
  // field names must also be exact: an unknown name adds nothing to search, so a text with only
  // such names cannot match. Endpoint as a criterion compares the whole ID, whereas "endpoint" as
  // a text field searches the name. A pattern that does not compile makes the matcher fail instead
  // of match.
  const Case cases[] = {
      {"empty matcher", {}, false, true},
      {"status is never tested", with([](Matcher& m) { m.Status = "500"; }), false, true},
      {"method in lower case", with([](Matcher& m) { m.Methods = {"get", "post"}; }), false, true},
      {"method not listed", with([](Matcher& m) { m.Methods = {"GET"}; }), false, false},
      {"yes rejects untransformed", with([](Matcher& m) { m.Transformed = "yes"; }), false, false},
      {"yes accepts transformed", with([](Matcher& m) { m.Transformed = "yes"; }), true, true},
      {"no rejects transformed", with([](Matcher& m) { m.Transformed = "no"; }), true, false},
      {"no accepts untransformed", with([](Matcher& m) { m.Transformed = "no"; }), false, true},
      {"Yes is no constraint", with([](Matcher& m) { m.Transformed = "Yes"; }), false, true},
      {"NO is no constraint", with([](Matcher& m) { m.Transformed = "NO"; }), true, true},
      {"endpoint id ignoring case", with([](Matcher& m) { m.Endpoint = "EP_abc123"; }), false, true},
      {"endpoint id differs", with([](Matcher& m) { m.Endpoint = "ep_other"; }), false, false},
      {"endpoint criterion is not the name", with([](Matcher& m) { m.Endpoint = "Shop Webhooks"; }), false, false},
      {"plain text in default fields", text("STRIPE"), false, true},
      {"plain text in path", text("Orders/CREATED"), false, true},
      {"plain text absent", text("paypal"), false, false},
      {"endpoint field searches the name", text("shop", {"endpoint"}), false, true},
      {"endpoint field does not search the id", text("abc123", {"endpoint"}), false, false},
      {"rule field", text("PAYMENTS", {"rule"}), false, true},
      {"field names are exact", text("orders", {"Path", "Body"}), false, false},
      {"unknown fields only", text("orders", {"headers"}), false, false},
      {"only the listed fields", text("stripe", {"path", "body"}), false, false},
      {"regex ignores case", text("^/ORDERS/", {"path"}, true), false, true},
      {"regex is unanchored", text("currency.*EUR", {}, true), false, true},
      {"regex anchors refer to the value", text("^orders", {"path"}, true), false, false},
      {"regex that does not compile", text("[", {}, true), false, false},
      {"plain text is not a regex", text("orders.*created"), false, false},
      {"methods fail before text", with([](Matcher& m) {
         // The text alone would match the source, so the expected false can only come from the
         // method.
         m.Methods = {"PUT"};
         m.Text = "stripe";
       }),
       false, false},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the transformed flag of one from reaching the next.
    MatchInput in = delivery();
    in.Transformed = c.transformed;
    EXPECT_EQ(c.m.Matches(in), c.want) << c.name;
  }
}

// Two different case rules are at work here. Text search compares lower-cased forms, so "GROSSE"
// becomes "grosse" and is not found in "größe". The endpoint ID is compared by simple folding, one
// code point to one code point, which makes capital and small sharp s equal but never turns either
// into "ss".
TEST(Matcher, UnicodeCaseRules) {
  MatchInput in = delivery();
  in.Body = "Größe: ÄRGER, Ǆemal";
  in.Method = "PATCH";
  in.EndpointID = "straße-İd";
  struct Case {
    std::string name;
    Matcher m;
    bool want;
  };
  auto text = [](std::string t) {
    Matcher m;
    m.Text = std::move(t);
    return m;
  };
  auto endpoint = [](std::string e) {
    Matcher m;
    m.Endpoint = std::move(e);
    return m;
  };
  const Case cases[] = {
      {"lower-cased umlaut", text("ärger"), true},
      {"title-case digraph lowers", text("ǆemal"), true},
      {"sharp s does not become ss", text("GROSSE"), false},
      {"capital sharp s folds to sharp s", endpoint("STRAẞE-İD"), true},
      {"dotted capital I keeps its dot", endpoint("strasse-id"), false},
      {"dotted capital I is not i", endpoint("straße-id"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Matches(in), c.want) << c.name;

  Matcher patch;
  patch.Methods = {"PATCH"};
  in.Method = "pat\u0441h";  // Cyrillic es looks like c but is another letter
  EXPECT_FALSE(patch.Matches(in));
  // The same input with a Latin c matches, which shows that the letter alone caused the refusal
  // above.
  in.Method = "patch";
  EXPECT_TRUE(patch.Matches(in));
}

TEST(EqualFold, SimpleFoldingPerCodePoint) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Equal strings may differ in byte length: "K" is one byte in UTF-8 and the Kelvin sign three,
  // so comparing sizes first would give wrong answers.
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"K", "\u212A", true},        // Kelvin sign
      {"s", "\u017F", true},        // long s
      {"\u03C3", "\u03C2", true},   // sigma and final sigma
      {"\u1E9E", "\u00DF", true},   // capital and small sharp s
      {"\u00DF", "ss", false},      // no full folding
      {"\u0130", "i", false},       // dotted capital I
      {"\u0131", "I", false},       // dotless i
      {"\u13A0", "\uAB70", true},   // Cherokee
      {"abc", "abcd", false},
      {"\xff", "\xfe", true},       // both invalid: both read as U+FFFD
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SelectForwardTarget, FirstEnabledMatchingRuleWins) {
  // With the default empty text the rule matches every delivery, leaving the enabled flag and the
  // target to decide.
  auto rule = [](std::string to, bool enabled, std::string text = "", bool regex = false) {
    LocalRule r;
    r.ForwardTo = std::move(to);
    r.Enabled = enabled;
    r.Matcher.Text = std::move(text);
    r.Matcher.Regex = regex;
    return r;
  };
  const std::string def = "http://localhost:8080";
  struct Case {
    std::string name;
    std::vector<LocalRule> rules;
    std::string want;
  };
  const Case cases[] = {
      {"no rules", {}, def},
      {"empty matcher matches everything", {rule("localhost:9000", true)}, "http://localhost:9000"},
      {"disabled rule is skipped", {rule("a:1", false), rule("b:2", true)}, "http://b:2"},
      {"rule without target is skipped", {rule("", true), rule("b:2", true)}, "http://b:2"},
      {"earlier of two matching rules", {rule("a:1", true, "stripe"), rule("b:2", true, "stripe")}, "http://a:1"},
      {"bad regex falls through", {rule("a:1", true, "[", true), rule("b:2", true, "orders")}, "http://b:2"},
      {"nothing matches", {rule("a:1", true, "paypal")}, def},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectForwardTarget(c.rules, def, delivery()), c.want) << c.name;
}

TEST(SelectForwardTarget, TruncatedPreviewMarkerIsSearchable) {
  LocalRule big;
  big.ForwardTo = "big:1";
  big.Enabled = true;
  big.Matcher.Text = "(truncated)";
  MatchInput in = delivery();
  EXPECT_EQ(SelectForwardTarget({big}, "http://d", in), "http://d");
  // The marker stands after 16,384 bytes of filler, so the search has to cover the body to its
  // very end for the rule to win.
  in.Body = std::string(16384, 'x') + "…(truncated)";
  EXPECT_EQ(SelectForwardTarget({big}, "http://d", in), "http://big:1");
}

TEST(HeaderValue, ExactThenIgnoringCase) {
  std::map<std::string, std::string> h{{"x-webhook-source", "github"}, {"Content-Type", "json"}};
  EXPECT_EQ(headerValue(h, "X-Webhook-Source"), "github");
  EXPECT_EQ(headerValue(h, "Content-Type"), "json");
  EXPECT_EQ(headerValue(h, "X-Missing"), "");
  EXPECT_EQ(headerValue({}, "X-Webhook-Source"), "");
  // The map sorts "X-WEBHOOK-SOURCE" before "X-Webhook-Source", since capitals have lower byte
  // values. A single pass ignoring case would meet "other" first, so the exact lookup has to come
  // before it.
  std::map<std::string, std::string> both{{"X-Webhook-Source", "exact"}, {"X-WEBHOOK-SOURCE", "other"}};
  EXPECT_EQ(headerValue(both, "X-Webhook-Source"), "exact");

  // A provider name in capitals matches the lower-case source header value.
  LocalRule r;
  r.ForwardTo = "gh:1";
  r.Enabled = true;
  r.Matcher.Text = "GITHUB";
  MatchInput in = delivery();
  in.Source = headerValue(h, "X-Webhook-Source");
  EXPECT_EQ(SelectForwardTarget({r}, "http://d", in), "http://gh:1");
}

TEST(Matcher, IsZeroOnlyWithoutAnyField) {
  EXPECT_TRUE(Matcher{}.IsZero());
  Matcher m;
  // Regex has no effect without a text, yet it still counts as a set field.
  m.Regex = true;
  EXPECT_FALSE(m.IsZero());
  m = {};
  m.Status = "200";
  EXPECT_FALSE(m.IsZero());
}

TEST(RuleJSON, KeysAndOmittedEmptyMatcherFields) {
  LocalRule r;
  r.ID = "r1";
  r.Name = "stripe";
  r.ForwardTo = "localhost:9000";
  r.Enabled = true;
  // The comparison is on the whole text, so key order matters too. The matcher object is written
  // even when empty; only the fields inside it are left out.
  EXPECT_EQ(toJSON(localRuleJSON(r)),
            R"({"id":"r1","name":"stripe","matcher":{},"forwardTo":"localhost:9000","enabled":true})");

  r.Matcher.Text = "a";
  r.Matcher.Regex = true;
  r.Matcher.Fields = {"path"};
  r.Matcher.Methods = {"POST"};
  r.Matcher.Status = "2xx";
  r.Matcher.Transformed = "yes";
  r.Matcher.Endpoint = "ep";
  std::string wire = toJSON(localRuleJSON(r));
  EXPECT_EQ(wire,
            R"({"id":"r1","name":"stripe","matcher":{"text":"a","regex":true,"fields":["path"],"methods":["POST"],)"
            R"("status":"2xx","transformed":"yes","endpoint":"ep"},"forwardTo":"localhost:9000","enabled":true})");
  // Each matcher field was set above, so one lost on the way out or back would break the equality
  // below.
  auto back = decodeLocalRule(*parseJSON(wire));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // A string where a boolean belongs is an error; it is not read as true.
  EXPECT_FALSE(decodeLocalRule(*parseJSON(R"({"matcher":{"regex":"yes"}})")));
}

}  // namespace
}  // namespace zv::forward
