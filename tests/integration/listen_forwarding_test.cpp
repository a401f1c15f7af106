// `listen` with the forwarding flags: a whole target URL with a path prefix,
// added headers, JSON event lines, and rules from a file (with reloading).
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/time.h"

#include "integration/forwarding_fixture.h"

namespace zv::test {
namespace {

using nlohmann::json;

TEST_F(ForwardingTest, PathPrefixIsJoinedWithOneSlash) {
  struct Case {
    std::string prefix, path, expected;  // expected "" : refused, nothing sent
  };
  const std::vector<Case> cases = {
      {"/webhooks", "/github", "/webhooks/github"},
      {"/webhooks", "github", "/webhooks/github"},
      {"/webhooks", "/", "/webhooks/"},
      {"/webhooks", "/a/b?x=1", "/webhooks/a/b?x=1"},
      {"/webhooks/", "/github", "/webhooks/github"},
      {"/webhooks/", "?x=1", "/webhooks/?x=1"},
      {"/webhooks", "@evil.example/x", "/webhooks/@evil.example/x"},
      // Dot segments, in every spelling a server decodes, stay under the prefix.
      {"/webhooks", "/hooks/github/../admin/delete-all", "/webhooks/hooks/admin/delete-all"},
      {"/webhooks", "/../../admin", "/webhooks/admin"},
      {"/webhooks", "/%2e%2e/%2E%2e/admin", "/webhooks/admin"},
      {"/webhooks", "/.%2e/./x?next=../y", "/webhooks/x?next=../y"},
      {"/webhooks/", "/a/../../b", "/webhooks/b"},
      // Without a prefix the path is taken as it is, and one that would
      // leave the target is refused.
      {"", "/plain", "/plain"},
      {"", "@evil.example/x", ""},
  };
  storeLogin();
  std::size_t connection = 0;
  for (const std::string prefix : {"/webhooks", "/webhooks/", ""}) {
    auto child = listenWith({"--forward-to", localURL(local.port(), prefix)});
    auto p = peer(connection++);
    ASSERT_TRUE(p);
    ASSERT_TRUE(child->waitForOut("Forwarding webhooks to " + localURL(local.port(), prefix) + "\n", 5s));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (c.prefix != prefix) continue;
      std::size_t sent = local.requestCount();
      std::size_t seen = p->messages().size();
      p->send(deliverMessage("d" + std::to_string(i), "POST", c.path, "").dump());
      auto msgs = p->waitForMessages(seen + 1, 10s);
      ASSERT_GT(msgs.size(), seen) << c.prefix << " + " << c.path;
      auto resp = json::parse(msgs.back());
      if (c.expected.empty()) {
        EXPECT_EQ(resp["status_code"], 0) << c.path;
        EXPECT_TRUE(resp.contains("error")) << c.path;
        EXPECT_EQ(local.requestCount(), sent) << c.path;
      } else {
        EXPECT_EQ(resp["status_code"], 200) << c.prefix << " + " << c.path << ": " << resp.dump();
        ASSERT_EQ(local.requestCount(), sent + 1);
        EXPECT_EQ(local.requests().back().target, c.expected) << c.prefix << " + " << c.path;
      }
    }
    child->kill();
  }
}

// A delivery whose request cannot be made is reported like one that got no
// answer, not left at its [received] line.
TEST_F(ForwardingTest, ADeliveryThatCannotBeBuiltPrintsAFailedLine) {
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  auto answers = deliverAll(*p, {deliverMessage("dlv_crlf", "POST", "/x\r\nX-Injected: 1", ""),
                                 deliverMessage("dlv_esc", "POST", "/x\x1b[2J", ""),
                                 deliverMessage("dlv_method", "BAD METHOD", "/x", "")});
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& [id, a] : answers) {
    EXPECT_EQ(a["status_code"], 0) << id;
    EXPECT_TRUE(a.contains("error")) << id;
  }
  ASSERT_TRUE(child->waitForOut("[failed]", 10s, 3)) << child->out();
  const std::string out = child->out();
  EXPECT_NE(out.find("[failed]\x1b[0m BAD METHOD /x (0ms): invalid method"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "[received]"), 3u) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << "a path's escape reached the terminal";
  EXPECT_EQ(local.requestCount(), 0u);
}

TEST_F(ForwardingTest, TargetFlagErrorsStopListenAtOnce) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--forward-to", "http://127.0.0.1:1/x", "--port", "3000"},
       "--forward-to replaces --host and --port; give one or the other"},
      {{"--forward-to", "ftp://127.0.0.1/"}, "the URL must begin with http:// or https://"},
      {{"--forward-to", "http://user:secret@127.0.0.1/"}, "may not hold user information"},
      {{"--forward-to", "http://127.0.0.1/?a=1"}, "may not hold a query or a fragment"},
      {{"-H", "X-Bad Name: 1"}, "invalid header \"X-Bad Name: 1\": the name is not a valid header name"},
      {{"-H", "X-No-Colon"}, "use \"Name: value\""},
      {{"-H", "X-Split: a\r\nInjected: 1"}, "line breaks and NUL are not allowed"},
      {{"--header", "Content-Length: 5"}, "this header is set by the request itself"},
      {{"--ca-file", "/nonexistent/ca.pem"}, "--ca-file: open /nonexistent/ca.pem"},
  };
  storeLogin();
  for (const auto& c : cases) {
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runZv(args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
  EXPECT_EQ(tunnel.connectionCount(), 0u);
}

TEST_F(ForwardingTest, HeadersAreAddedAndReplaced) {
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "-H", "X-Added: one", "--header",
                           "content-type:  text/plain", "-H", "X-Empty:"});
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("h1", "POST", "/h", "{}", {{"Content-Type", "application/json"}, {"X-Kept", "k"}}).dump());
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  auto req = local.requests()[0];
  EXPECT_EQ(req.header("X-Added"), "one");
  EXPECT_EQ(req.header("X-Kept"), "k");
  EXPECT_TRUE(req.hasHeader("X-Empty"));
  std::size_t contentTypes = 0;
  for (const auto& [name, value] : req.headers) {
    if (name == "Content-Type") {
      ++contentTypes;
      EXPECT_EQ(value, "text/plain");
    }
  }
  EXPECT_EQ(contentTypes, 1u);
}

TEST_F(ForwardingTest, JsonModeWritesOneObjectPerEventAndNothingElse) {
  local.setHandler([](const RecordedRequest& r) {
    return LocalAnswer{r.path == "/bad" ? 500 : 200, {}, "ok", {}};
  });
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "--json"});
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("j1", "POST", "/good", "hi", {{"Authorization", "Bearer sekrit"}, {"X-A", "<b>"}}).dump());
  p->send(deliverMessage("j2", "PUT", "/bad", "").dump());
  p->send(R"({"type":"error","code":"rate_limited","message":"slow down"})");
  ASSERT_TRUE(child->waitForOut("\"kind\":\"server_error\"", 10s)) << child->out() << child->err();
  ASSERT_TRUE(child->waitForOut("\"kind\":\"delivered\"", 10s, 2)) << child->out();

  std::string out = child->out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("sekrit"), std::string::npos);
  EXPECT_NE(child->err().find("Forwarding webhooks to " + localURL(local.port()) + "\nConnecting to ws://"),
            std::string::npos)
      << child->err();
  std::map<std::string, std::vector<json>> byKind;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unfinished line: " << out.substr(start);
    auto line = json::parse(out.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << out.substr(start, end - start);
    ASSERT_TRUE(line.is_object());
    EXPECT_TRUE(parseRFC3339(line.value("time", "")).has_value()) << line.dump();
    byKind[line["kind"]].push_back(line);
    start = end + 1;
  }
  ASSERT_EQ(byKind["connected"].size(), 1u);
  EXPECT_EQ(byKind["connected"][0]["name"], "box-1");
  EXPECT_EQ(byKind["connected"][0]["daemon_id"], "dmn_test_1");
  ASSERT_EQ(byKind["received"].size(), 2u);
  ASSERT_EQ(byKind["delivered"].size(), 2u);
  for (const auto& d : byKind["delivered"]) {
    EXPECT_EQ(d["target"], localURL(local.port()));
    EXPECT_TRUE(d["duration_ms"].is_number_integer());
    if (d["event_id"] == "evt_j1") {
      EXPECT_EQ(d["method"], "POST");
      EXPECT_EQ(d["path"], "/good");
      EXPECT_EQ(d["status_code"], 200);
      EXPECT_EQ(d["body"], "hi");
      EXPECT_EQ(d["endpoint_id"], "ep_1");
      EXPECT_EQ(d["transformed"], false);
      EXPECT_EQ(d["headers"]["Authorization"], "[redacted]");
      EXPECT_EQ(d["headers"]["X-A"], "<b>");
    } else {
      EXPECT_EQ(d["status_code"], 500);
    }
  }
  ASSERT_EQ(byKind["server_error"].size(), 1u);
  EXPECT_EQ(byKind["server_error"][0]["path"], "rate_limited");
  EXPECT_EQ(byKind["server_error"][0]["message"], "slow down");
}

constexpr const char* kBrokenRules =
    R"([{"name": "a", "matcher": {"text": "[", "regex": true}, "forwardTo": "x", "enabled": true}])";

TEST_F(ForwardingTest, RulesChooseTheTargetByPathAndByEndpoint) {
  LocalTarget other;
  const std::string rules = files.file("rules.json");
  writeWholeFile(rules, json::array({
                            {{"id", "r1"},
                             {"name", "github"},
                             {"matcher", {{"text", "^/github/"}, {"regex", true}, {"fields", {"path"}}}},
                             {"forwardTo", "127.0.0.1:" + std::to_string(other.port()) + "/gh"},
                             {"enabled", true}},
                            {{"name", "second endpoint"},
                             {"matcher", {{"endpoint", "EP_2"}}},
                             {"forwardTo", localURL(other.port())},
                             {"enabled", true}},
                            {{"name", "off"}, {"matcher", json::object()}, {"forwardTo", "127.0.0.1:1"}},
                        })
                            .dump());
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port(), "/default"), "--rules", rules});
  auto p = peer();
  ASSERT_TRUE(p);
  auto byEndpoint = deliverMessage("e2", "POST", "/x", "");
  byEndpoint["endpoint_id"] = "ep_2";
  auto got = deliverAll(*p, {deliverMessage("g1", "POST", "/GitHub/push", ""), byEndpoint,
                              deliverMessage("o1", "POST", "/other", "")});
  ASSERT_EQ(got.size(), 3u);
  for (auto& [id, resp] : got) EXPECT_EQ(resp["status_code"], 200) << id;

  std::vector<std::string> otherTargets;
  for (const auto& r : other.requests()) otherTargets.push_back(r.target);
  std::sort(otherTargets.begin(), otherTargets.end());
  EXPECT_EQ(otherTargets, (std::vector<std::string>{"/gh/GitHub/push", "/x"}));
  ASSERT_EQ(local.requestCount(), 1u);
  EXPECT_EQ(local.requests()[0].target, "/default/other");

  ASSERT_TRUE(child->waitForOut("[delivered]", 10s, 3));
  std::string out = child->out();
  EXPECT_NE(out.find("Rules: 3 from " + rules + " (reloaded when the file changes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[36m[received]\x1b[0m POST /GitHub/push (event=evt_g1, target=http://127.0.0.1:" +
                     std::to_string(other.port()) + "/gh)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("POST /other (event=evt_o1, target=" + localURL(local.port(), "/default") + ")\n"),
            std::string::npos)
      << out;
}

TEST_F(ForwardingTest, InvalidRulesFileIsRefusedWithTheRuleAndFieldNamed) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {R"({"name": "a"})", "the file must hold a JSON array of rules"},
      {R"([{"name": "a", "forwardTo": "h:1", "enabled": true}, {"name": "b", "matcher": {"txt": "x"}}])",
       "rule [1] \"b\": unknown field \"matcher.txt\""},
      {R"([{"name": "a", "forwardTo": "h:1", "enabeld": true}])", "rule [0] \"a\": unknown field \"enabeld\""},
      {R"([{"name": "a", "matcher": {"regex": 1}}])",
       "rule [0] \"a\": json: cannot unmarshal number into field Matcher.regex of type bool"},
      {R"([{"id": "r9", "matcher": {"text": "(", "regex": true}}])",
       "rule [0]: field \"matcher.text\": invalid regular expression: missing )"},
      {R"([{"name": "c", "matcher": {"fields": ["Body"]}}])", "rule [0] \"c\": field \"matcher.fields\": unknown name"},
      {R"([{"name": "d", "forwardTo": "ftp://h/", "enabled": true}])", "rule [0] \"d\": field \"forwardTo\""},
      {R"([{"name": "e", "forwardTo": "h:1?x", "enabled": true}])", "rule [0] \"e\": field \"forwardTo\""},
      {R"([{"name": "f", "enabled": true}])",
       "rule [0] \"f\": field \"forwardTo\": an enabled rule needs a target"},
  };
  storeLogin();
  const std::string rules = files.file("rules.json");
  for (const auto& c : cases) {
    writeWholeFile(rules, c.text);
    auto r = runZv({"listen", "--rules", rules});
    EXPECT_EQ(r.exitCode, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_NE(r.err.find("Error: rules file " + rules + ": " + c.message), std::string::npos)
        << c.text << "\n" << r.err;
  }
  EXPECT_EQ(tunnel.connectionCount(), 0u);
}

TEST_F(ForwardingTest, ReloadKeepsTheOldRulesWhenTheNewFileIsBroken) {
  LocalTarget other;
  const std::string rules = files.file("rules.json");
  auto everythingTo = [](std::uint16_t port) {
    return json::array({{{"name", "all"}, {"forwardTo", "127.0.0.1:" + std::to_string(port)}, {"enabled", true}}})
        .dump();
  };
  writeWholeFile(rules, everythingTo(other.port()));
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "--rules", rules});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_EQ(deliverAll(*p, {deliverMessage("a1", "POST", "/a", "")}).size(), 1u);
  EXPECT_EQ(other.requestCount(), 1u);

  writeWholeFile(rules, kBrokenRules);
  ASSERT_TRUE(child->waitForOut("\x1b[31m[error]\x1b[0m rules file " + rules + ": rule [0] \"a\": ", 10s))
      << child->out();
  EXPECT_NE(child->out().find("; keeping the rules in force\n"), std::string::npos) << child->out();
  ASSERT_EQ(deliverAll(*p, {deliverMessage("a2", "POST", "/a", "")}).size(), 2u);
  EXPECT_EQ(other.requestCount(), 2u);
  EXPECT_EQ(local.requestCount(), 0u);

  writeWholeFile(rules, "[]");
  ASSERT_TRUE(child->waitForOut("\x1b[32m[rules]\x1b[0m reloaded 0 rules from " + rules + "\n", 10s))
      << child->out();
  ASSERT_EQ(deliverAll(*p, {deliverMessage("a3", "POST", "/a", "")}).size(), 3u);
  EXPECT_EQ(other.requestCount(), 2u);
  EXPECT_EQ(local.requestCount(), 1u);
}

TEST_F(ForwardingTest, MaxInFlightBoundsTheLocalServerAndKeepsArrivalOrder) {
  auto refused = runZv({"listen", "--max-in-flight", "-1"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: invalid --max-in-flight -1: must be 0 or more\n")) << refused.err;

  storeLogin();
  local.setHandler([](const RecordedRequest&) { return LocalAnswer{200, {}, "ok", 300ms}; });
  constexpr int limit = 4, count = 24;
  auto child = listenWith({"--forward-to", localURL(local.port()), "--max-in-flight", std::to_string(limit)});
  auto p = peer();
  ASSERT_TRUE(p);
  std::vector<json> deliveries;
  for (int i = 0; i < count; ++i) deliveries.push_back(deliverMessage("m" + std::to_string(i), "POST", "/n" + std::to_string(i), ""));
  auto got = deliverAll(*p, deliveries);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count)) << child->out() << child->err();
  for (const auto& [id, answer] : got) EXPECT_EQ(answer["status_code"], 200) << answer.dump();
  EXPECT_EQ(local.peakConcurrent(), static_cast<std::size_t>(limit));
  // Started in arrival order: only those started together may swap places.
  auto requests = local.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(count));
  for (int at = 0; at < count; ++at) {
    const int sent = std::stoi(requests[at].path.substr(2));
    EXPECT_LT(std::abs(sent - at), limit) << requests[at].path << " arrived " << at << "th";
  }
}

}  // namespace
}  // namespace zv::test
