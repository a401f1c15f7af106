// The inspector page's API through the real program: deliveries that
// `listen` forwards are listed and shown with their secrets hidden, replays
// sent from the page reach the local server, requests from anywhere but the
// page itself are refused, and inspect.json tells `zendrova inspect` where
// the page is for as long as it runs. Without a daemon, `zendrova inspect`
// serves the stored history itself.
#include <iostream>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/base64.h"
#include "http/http_client.h"
#include "integration/forwarding_fixture.h"
#include "support/history_seed.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where the page is, as inspect.json says, and the owner's secret.
struct PageFile {
  std::string url;
  std::string address;  // "127.0.0.1:PORT"
  std::string secret;
};

class InspectorTest : public ForwardingTest {
 protected:
  std::string inspectFile() const { return home.localAppData.file("zv/inspect.json"); }
  std::string secretFile() const { return home.localAppData.file("zv/inspect_secret"); }

  PageFile readPage() const {
    auto doc = json::parse(readWholeFile(inspectFile()), nullptr, false);
    if (!doc.is_object()) {
      ADD_FAILURE() << "inspect.json is not a JSON object";
      return {};
    }
    return {doc.value("url", ""), doc.value("address", ""), readWholeFile(secretFile())};
  }

  // `listen` forwarding to the local server with its page on a free port;
  // returns once the page is up and its file written.
  std::unique_ptr<ChildProcess> startListen() {
    storeLogin();
    auto child = listenWith({"--forward-to", localURL(local.port()), "--inspect-addr", "127.0.0.1:0"});
    if (!child->waitForErr("Inspector: ", 20s)) ADD_FAILURE() << child->err();
    page = readPage();
    return child;
  }

  // The headers the page itself sends with a request that changes something.
  http::HeaderList pageHeaders() const {
    return {{"Cookie", "zv_inspector=" + page.secret}, {"Origin", "http://" + page.address}};
  }
  http::HeaderList bearer() const { return {{"Authorization", "Bearer " + page.secret}}; }

  http::HttpResponse send(const std::string& method, const std::string& target, http::HeaderList headers = {},
                          std::optional<std::string> body = std::nullopt) const {
    http::HttpClient client;
    client.timeout = 20s;
    http::HttpRequest req;
    req.method = method;
    req.url = "http://" + page.address + target;
    req.headers = std::move(headers);
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = client.send(req);
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << res.error().message();
      return {};
    }
    return *res;
  }

  json getJSON(const std::string& target) const {
    auto res = send("GET", target, bearer());
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The listed deliveries once there are `n` (the recorder writes on its
  // own thread).
  json waitForDeliveries(std::size_t n) const {
    json rows;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      rows = getJSON("/api/deliveries").value("deliveries", json::array());
      if (rows.size() >= n) return rows;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the page lists " << rows.dump() << ", wanted " << n << " deliveries";
    return rows;
  }

  // Forwards one signed-looking delivery through the tunnel; its id on the page.
  std::int64_t deliverOrder(TunnelPeer& p) {
    auto answered = deliverAll(p, {deliverMessage("dlv_aaaa1111", "POST", "/orders", R"({"order":7})",
                                                  {{"Content-Type", "application/json"},
                                                   {"Stripe-Signature", "t=1,v1=deadbeef"}})});
    EXPECT_EQ(answered.size(), 1u);
    auto rows = waitForDeliveries(1);
    return rows.empty() ? 0 : rows[0].value("id", std::int64_t{0});
  }

  static bool hasHeader(const json& pairs, const std::string& name, const std::string& value) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const json& p) { return p == json::array({name, value}); });
  }

  PageFile page;

  // A page request that gets no answer points at listen itself.
  struct ShowErrOnFailure {
    ChildProcess& listen;
    ~ShowErrOnFailure() {
      if (::testing::Test::HasFailure()) std::cerr << "listen's standard error:\n" << listen.err() << "\n";
    }
  };
};

TEST_F(InspectorTest, DeliveriesAreListedShownAndReplayed) {
  local.setHandler([](const RecordedRequest&) {
    LocalAnswer a;
    a.status = 201;
    a.headers = {{"Set-Cookie", "session=s3cret"}};
    a.body = "made";
    return a;
  });
  auto child = startListen();
  ShowErrOnFailure showErr{*child};
  auto p = peer();
  ASSERT_TRUE(p);
  const auto id = deliverOrder(*p);
  ASSERT_GT(id, 0);

  auto rows = waitForDeliveries(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["delivery_id"], "dlv_aaaa1111");
  EXPECT_EQ(rows[0]["method"], "POST");
  EXPECT_EQ(rows[0]["path"], "/orders");
  EXPECT_EQ(rows[0]["status"], 201);
  EXPECT_EQ(rows[0]["replay"], false);

  // The detail: everything but the secrets, which the page never gets.
  auto detail = getJSON("/api/deliveries/" + std::to_string(id));
  EXPECT_TRUE(hasHeader(detail["request_headers"], "Stripe-Signature", "[redacted]")) << detail.dump();
  EXPECT_TRUE(hasHeader(detail["request_headers"], "Content-Type", "application/json")) << detail.dump();
  EXPECT_TRUE(hasHeader(detail["response_headers"], "Set-Cookie", "[redacted]")) << detail.dump();
  EXPECT_EQ(detail.dump().find("deadbeef"), std::string::npos);
  EXPECT_EQ(detail.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(base64Decode(detail.value("request_body_base64", "")).value_or(""), R"({"order":7})");
  EXPECT_EQ(base64Decode(detail.value("response_body_base64", "")).value_or(""), "made");
  EXPECT_EQ(send("GET", "/api/deliveries/999", bearer()).status, 404);

  // Replayed as it was: the local server gets the same request, secrets
  // included, and the page gets a new row linked to the original.
  std::size_t before = local.requestCount();
  auto replayed = send("POST", "/api/deliveries/" + std::to_string(id) + "/replay", pageHeaders(), "");
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  auto row = json::parse(replayed.body);
  EXPECT_EQ(row["replay"], true);
  EXPECT_EQ(row["replay_of"], id);
  EXPECT_EQ(row["status"], 201);
  ASSERT_EQ(local.requestCount(), before + 1);
  auto again = local.requests().back();
  EXPECT_EQ(again.method, "POST");
  EXPECT_EQ(again.path, "/orders");
  EXPECT_EQ(again.body, R"({"order":7})");
  EXPECT_EQ(again.header("Stripe-Signature"), "t=1,v1=deadbeef");
  rows = waitForDeliveries(2);
  EXPECT_EQ(rows[0]["id"], row["id"]);  // newest first
  EXPECT_EQ(rows[0]["replay_of"], id);

  // Edited on the page: method, path, body and the header set as the page
  // shows them, "[redacted]" standing for the recorded secret.
  json edit = {{"method", "PUT"},
               {"path", "/orders/7?dry=1"},
               {"headers", json::array({json::array({"Content-Type", "text/plain"}),
                                        json::array({"Stripe-Signature", "[redacted]"}),
                                        json::array({"X-Edited", "yes"})})},
               {"body_base64", base64Encode("edited body")}};
  before = local.requestCount();
  auto edited = send("POST", "/api/deliveries/" + std::to_string(id) + "/replay", pageHeaders(), edit.dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  ASSERT_EQ(local.requestCount(), before + 1);
  auto changed = local.requests().back();
  EXPECT_EQ(changed.method, "PUT");
  EXPECT_EQ(changed.path, "/orders/7");
  EXPECT_EQ(changed.query, "dry=1");
  EXPECT_EQ(changed.body, "edited body");
  EXPECT_EQ(changed.header("Content-Type"), "text/plain");
  EXPECT_EQ(changed.header("Stripe-Signature"), "t=1,v1=deadbeef");
  EXPECT_EQ(changed.header("X-Edited"), "yes");
  EXPECT_EQ(waitForDeliveries(3).size(), 3u);
  child->kill();
}

TEST_F(InspectorTest, RequestsFromElsewhereAreRefusedAndChangeNothing) {
  auto child = startListen();
  ShowErrOnFailure showErr{*child};
  auto p = peer();
  ASSERT_TRUE(p);
  const auto id = deliverOrder(*p);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(page.secret.empty());
  const std::string port = page.address.substr(page.address.rfind(':') + 1);
  const std::string replay = "/api/deliveries/" + std::to_string(id) + "/replay";
  std::string otherSecret = page.secret;
  otherSecret.back() = otherSecret.back() == 'a' ? 'b' : 'a';
  const http::HeaderList cookie{{"Cookie", "zv_inspector=" + page.secret}};
  const http::HeaderList origin{{"Origin", "http://" + page.address}};
  auto with = [](http::HeaderList a, const http::HeaderList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    http::HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      // A rebound host name: secret and origin fit it, the Host does not.
      {"another host", "POST", replay,
       with(cookie, {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}), 403},
      {"another port", "POST", replay, with(cookie, {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}}), 403},
      {"another host, reading", "GET", "/api/deliveries", with(bearer(), {{"Host", "evil.example:" + port}}), 403},
      {"no secret", "POST", replay, origin, 401},
      {"no secret, reading", "GET", "/api/deliveries/" + std::to_string(id), {}, 401},
      {"wrong secret", "POST", replay, with(origin, {{"Cookie", "zv_inspector=" + otherSecret}}), 401},
      {"wrong bearer", "GET", "/api/deliveries", {{"Authorization", "Bearer " + otherSecret}}, 401},
      {"another origin", "POST", replay, with(cookie, {{"Origin", "http://evil.example"}}), 403},
      {"cookie without origin", "POST", replay, cookie, 403},
      {"clearing without the secret", "DELETE", "/api/deliveries", origin, 401},
  };
  const std::size_t before = local.requestCount();
  for (const auto& c : cases) {
    auto res = send(c.method, c.target, c.headers, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find("\"error\""), std::string::npos) << c.name << ": " << res.body;
  }
  EXPECT_EQ(local.requestCount(), before);
  EXPECT_EQ(getJSON("/api/deliveries")["deliveries"].size(), 1u);

  // The same request, right in every part, goes through: the refusals
  // above were for the one thing each changed.
  auto res = send("POST", replay, with(cookie, origin), "{}");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(local.requestCount(), before + 1);
  // A script's bearer token needs no origin.
  res = send("POST", replay, bearer(), "{}");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(local.requestCount(), before + 2);
  child->kill();
}

TEST_F(InspectorTest, InspectFindsTheRunningPageWhoseFileGoesWithIt) {
  auto child = startListen();
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_EQ(page.secret.size(), 64u);
  EXPECT_EQ(page.url, "http://" + page.address + "/");
  EXPECT_TRUE(page.address.starts_with("127.0.0.1:")) << page.address;
  if (hasPermissionBits()) {
    EXPECT_EQ(fileMode(inspectFile()), 0600u);
    EXPECT_EQ(fileMode(secretFile()), 0600u);
    EXPECT_EQ(fileMode(home.localAppData.file("zv")), 0700u);
  }
  auto shown = runZv({"inspect"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, page.url + "\n");
  EXPECT_NE(child->err().find("Inspector: " + page.url), std::string::npos) << child->err();
  EXPECT_EQ(readWholeFile(inspectFile()).find(page.secret), std::string::npos) << "inspect.json holds no secret";

  // An interactive run ends by itself when the relay refuses its login,
  // also after a refresh; the page and its file go with it.
  tunnel.setAuthReply(TunnelAuthReply::error("invalid_token", "no"));
  p->drop();
  auto code = child->waitExit(30s);
  ASSERT_TRUE(code) << child->out() << child->err();
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(inspectFile()));
  for (const auto& text : {child->out(), child->err(), shown.out, shown.err})
    EXPECT_EQ(text.find(page.secret), std::string::npos) << "the secret was shown";
}

#ifndef _WIN32
// Ctrl+C ends listen at once, as it always has, and the page's file (with
// its token) goes with it; so does a termination request.
TEST_F(InspectorTest, AnInterruptedListenTakesItsPageFileAlong) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto child = startListen();
    ASSERT_TRUE(fs::exists(inspectFile()));
    ::kill(child->pid(), sig);
    auto code = child->waitExit(10s);
    ASSERT_TRUE(code) << child->err();
    EXPECT_EQ(*code, -1) << "ended by the signal";
    EXPECT_FALSE(fs::exists(inspectFile()));
  }
}
#endif

TEST_F(InspectorTest, WithoutADaemonInspectServesTheStoredHistory) {
  seedHistory(home, seedRecord("dlv_stored01", localURL(local.port()), "/stored", "kept"));
  // Left by a daemon that was killed: nothing answers there any more.
  writeWholeFile(inspectFile(),
                 R"({"url": "http://127.0.0.1:1/", "address": "127.0.0.1:1", "pid": 1})");

  ChildProcess server(ZV_BINARY, {"inspect"}, home.env());
  ASSERT_TRUE(server.waitForOut("\n", 20s)) << server.err();
  ASSERT_TRUE(server.waitForErr("Serving the inspector at", 5s)) << server.err();
  page = readPage();
  EXPECT_EQ(server.out(), page.url + "\n");
  EXPECT_NE(page.url, "http://127.0.0.1:1/");
  auto rows = getJSON("/api/deliveries")["deliveries"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["delivery_id"], "dlv_stored01");
  // A second `inspect` finds this page instead of serving another.
  auto shown = runZv({"inspect"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, page.url + "\n");

#ifdef _WIN32
  server.kill();
#else
  // Asked to stop, it ends normally and takes its file along.
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(inspectFile()));
#endif
}

TEST_F(InspectorTest, StatusAndWaitFollowTheTunnel) {
  auto child = startListen();
  auto p = peer();
  ASSERT_TRUE(p);
  auto waited = runZv({"wait", "--timeout", "20s"});
  EXPECT_EQ(waited.exitCode, 0) << waited.out << waited.err;
  EXPECT_TRUE(waited.out.starts_with("Tunnel connected as box-1 since ")) << waited.out;

  auto status = getJSON("/api/status");
  EXPECT_EQ(status["daemon"], true);
  EXPECT_EQ(status["tunnel"]["state"], "connected") << status.dump();
  EXPECT_EQ(status["tunnel"]["name"], "box-1");
  EXPECT_TRUE(status["last_delivery_ms"].is_null());
  EXPECT_EQ(status["in_flight"], 0);
  const auto id = deliverOrder(*p);
  status = getJSON("/api/status");
  EXPECT_TRUE(status["last_delivery_ms"].is_number()) << status.dump();
  EXPECT_EQ(status["newest_id"], id);
  EXPECT_EQ(status["history_drops"], 0);
  EXPECT_EQ(send("GET", "/api/status").status, 401) << "the status needs the secret too";

  // Connection lost: reconnecting, with the reason.
  tunnel.setAuthReply(TunnelAuthReply::error("server_busy", "busy"));
  p->drop();
  bool reconnecting = false;
  for (int i = 0; i < 100 && !reconnecting; ++i) {
    reconnecting = getJSON("/api/status")["tunnel"]["state"] != "connected";
    if (!reconnecting) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reconnecting);
  child->kill();
}

TEST_F(InspectorTest, WaitTimesOutWithTheLastStateWhenTheRelayIsDown) {
  auto none = runZv({"wait", "--timeout", "1s"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("Error: the tunnel is not connected after 1s: no running daemon"), std::string::npos) << none.err;

  // A stored login for a relay that is not there.
  storeLoginFor(relay, credentialsPath(), "", "http://127.0.0.1:1");
  auto child = listenWith({"--forward-to", localURL(local.port()), "--inspect-addr", "127.0.0.1:0"});
  ASSERT_TRUE(child->waitForErr("Inspector: ", 20s)) << child->err();
  auto waited = runZv({"wait", "--timeout", "3s"});
  EXPECT_EQ(waited.exitCode, 1);
  EXPECT_TRUE(waited.err.find("Error: the tunnel is not connected after 3s: reconnecting in ") != std::string::npos ||
              waited.err.find("Error: the tunnel is not connected after 3s: connecting") != std::string::npos)
      << waited.err;
  EXPECT_EQ(runZv({"wait", "--timeout", "soon"}).exitCode, 1);
  child->kill();
}

#ifndef _WIN32
// With two runs on one configuration folder, the first to stop leaves the
// other's entry; `inspect` then still finds the page that serves.
TEST_F(InspectorTest, TwoRunsOnOneFolderKeepTheirOwnEntries) {
  storeLogin();
  auto first = listenWith({"--forward-to", localURL(local.port()), "--inspect-addr", "127.0.0.1:0"});
  ASSERT_TRUE(first->waitForErr("Inspector: ", 20s)) << first->err();
  auto second = listenWith({"--forward-to", localURL(local.port()), "--inspect-addr", "127.0.0.1:0"});
  ASSERT_TRUE(second->waitForErr("Inspector: ", 20s)) << second->err();
  page = readPage();
  ::kill(first->pid(), SIGTERM);
  ASSERT_TRUE(first->waitExit(10s));
  ASSERT_TRUE(fs::exists(inspectFile()));
  EXPECT_EQ(readPage().url, page.url);
  auto shown = runZv({"inspect"});
  EXPECT_EQ(shown.out, page.url + "\n") << shown.err;
  second->kill();
}

// Another account on the machine (as root: uid 65534) gets no row, no body
// and no secret from the page, whatever it asks for.
TEST_F(InspectorTest, AnotherAccountGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another account (setpriv to uid 65534)";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/curl")) GTEST_SKIP() << "needs setpriv and curl";
  auto child = startListen();
  auto p = peer();
  ASSERT_TRUE(p);
  const auto id = deliverOrder(*p);
  ASSERT_GT(id, 0);
  auto asNobody = [&](std::vector<std::string> args) {
    RunOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"HOME", "/nonexistent"}};
    return runProgram(o);
  };
  auto who = asNobody({"/usr/bin/id", "-u"});
  ASSERT_EQ(who.out, "65534\n") << who.err;
  const std::string base = "http://" + page.address;
  const std::string row = "/api/deliveries/" + std::to_string(id);
  const std::vector<std::vector<std::string>> requests = {
      {"/"}, {"/index.html"}, {"/api/deliveries"}, {row}, {"/api/status"}, {"/api/events"},
      {"/?secret=" + std::string(64, '0')}, {"/../../api/deliveries"},
      {row + "/replay", "-X", "POST", "-H", "Origin: " + base, "-H", "Content-Type: application/json", "--data",
       R"({"to":"http://127.0.0.1:9"})"},
      {"/api/deliveries", "-X", "DELETE", "-H", "Origin: " + base},
      {"/api/deliveries", "-H", "Authorization: Bearer " + std::string(64, 'a')},
      {"/api/deliveries", "-H", "Cookie: zv_inspector=" + std::string(64, 'a')},
  };
  const std::size_t before = local.requestCount();
  for (const auto& r : requests) {
    std::vector<std::string> args{"/usr/bin/curl", "-s", "-i", "--max-time", "3", base + r[0]};
    args.insert(args.end(), r.begin() + 1, r.end());
    auto got = asNobody(args);
    const std::string text = got.out;
    SCOPED_TRACE(r[0]);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.1 401") || text.starts_with("HTTP/1.1 403") ||
                text.starts_with("HTTP/1.1 404"))
        << text;
    for (const std::string& leak : {page.secret, std::string("dlv_aaaa1111"), std::string("/orders"),
                                   std::string("order\":7"), std::string("\"deliveries\""), std::string("Set-Cookie")})
      EXPECT_EQ(text.find(leak), std::string::npos) << "leaked " << leak << ":\n" << text;
  }
  EXPECT_EQ(local.requestCount(), before) << "no replay went out";
  EXPECT_EQ(getJSON("/api/deliveries")["deliveries"].size(), 1u) << "nothing was cleared";
  // Nor from the files: the secret's file and the configuration folder are the owner's alone.
  EXPECT_NE(asNobody({"/bin/cat", secretFile()}).exitCode, 0);
  EXPECT_NE(asNobody({"/bin/ls", home.localAppData.file("zv")}).exitCode, 0);
  child->kill();
}
#endif

// With --wait-for-server, the status counts what waits for the local server
// and what is held; a held row is marked and can be delivered now.
TEST_F(InspectorTest, HeldDeliveriesAreCountedMarkedAndDeliveredNow) {
  HeldPort closed;
  const auto port = closed.port();
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(port), "--inspect-addr", "127.0.0.1:0", "--wait-for-server"});
  ASSERT_TRUE(child->waitForErr("Inspector: ", 20s)) << child->err();
  page = readPage();
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("held-delivery-1", "POST", "/orders", "1").dump());
  ASSERT_TRUE(child->waitForOut("[waiting]", 10s));
  auto status = getJSON("/api/status");
  EXPECT_EQ(status["waiting"], 1) << status.dump();
  EXPECT_EQ(status["held"], 0) << status.dump();

  ASSERT_TRUE(child->waitForOut("[held]", 45s)) << child->out();
  json rows;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    rows = getJSON("/api/deliveries").value("deliveries", json::array());
    if (!rows.empty() && rows[0]["hold"] == "held") break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["hold"], "held") << rows.dump();
  status = getJSON("/api/status");
  EXPECT_EQ(status["waiting"], 0) << status.dump();
  EXPECT_EQ(status["held"], 1) << status.dump();

  const std::string id = std::to_string(rows[0]["id"].get<std::int64_t>());
  closed.release();
  LocalTarget server({}, port);
  auto now = send("POST", "/api/deliveries/" + id + "/deliver-now", pageHeaders());
  EXPECT_EQ(now.status, 202) << now.body;
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  ASSERT_TRUE(child->waitForOut("[redelivered]", 5s)) << child->out();
  EXPECT_EQ(send("POST", "/api/deliveries/" + id + "/deliver-now", pageHeaders()).status, 404)
      << "no longer held";
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace zv::test
