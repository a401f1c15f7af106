/*
 * Runs LocalForwarder against scripted local servers and checks both what a server received and
 * what the ForwardResult reports. The parameterized cases run once through curl and once with the
 * lean client on, so an expectation must hold for both. Many go through forward(), which submits
 * one request and blocks for its result; cases about concurrency, slots or stopping call submit
 * directly and gather completions in promises or atomics. The submitOn cases at the end choose the
 * path themselves and drive an io_context, since work placed there advances only while that
 * context runs.
 */
#include "forward/forwarder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/open_files.h"
#include "support/raw_local_server.h"

namespace zv::forward {
namespace {

using namespace std::chrono_literals;
using test::RawLocalServer;
using test::ReceivedRequest;
using test::Reply;
using Outcome = ForwardResult::Outcome;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Submits one request and waits (bounded) for its result.
ForwardResult forward(LocalForwarder& fw, ForwardRequest req) {
  // The callback shares ownership of the promise, so a completion that comes after the 20 s wait
  // was given up still finds it alive. The shared pointer also keeps the lambda copyable, which a
  // promise captured by move would not.
  auto promise = std::make_shared<std::promise<ForwardResult>>();
  auto future = promise->get_future();
  fw.submit(std::move(req), [promise](ForwardResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 20s";
    // The failure is already recorded; the default result merely lets the calling test go on to
    // its own checks.
    return {};
  }
  return future.get();
}

ForwardRequest request(std::string method, std::string target, std::string path, std::string body = "",
                       std::map<std::string, std::string> headers = {}) {
  return ForwardRequest{std::move(method), std::move(target), std::move(path), std::move(headers), std::move(body)};
}

// Every behaviour below holds on both HTTP paths: the lean client for plain
// http and curl. The parameter says whether the lean client is on.
class LocalForwarderTest : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam works only inside a running parameterized test, so the options are built there and
  // not in a shared constant.
  static LocalForwarder::Options forwarderOptions() {
    LocalForwarder::Options options;
    options.plainHTTP = GetParam();
    return options;
  }
};

// The server is constructed directly in the caller's variable, so returning it needs neither a
// copy nor a move.
RawLocalServer okServer() {
  return RawLocalServer([](const ReceivedRequest&) { return Reply::http(200, {}, "ok"); });
}

// Every header the local server received except Host, sorted.
Lines headersBesidesHost(const ReceivedRequest& r) {
  // A list of pairs keeps repeated names, so a header sent twice shows up in the comparison. Host
  // is left out because its port differs with each server, and sorting makes the order on the wire
  // irrelevant.
  Lines out;
  for (const auto& h : r.headers) {
    if (h.first != "Host") out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The wanted headers are the full list: one that the client adds by itself, such as a default
// User-Agent or Accept, fails the case.
struct SentCase {
  std::string name;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string wantMethod;
  Lines wantHeaders;  // sorted; Host is checked separately
};

TEST_P(LocalForwarderTest, SendsTheRequestAsGivenAndNothingMore) {
  // 2 MiB is large enough for curl to add "Expect: 100-continue" on its own, which the last case
  // rules out.
  const std::string big(2 * 1024 * 1024, 'b');
  const std::vector<SentCase> cases = {
      {"json post",
       "POST",
       {{"content-type", "application/json"}, {"x-webhook-source", "stripe"}},
       R"({"a":1})",
       "POST",
       {{"Content-Length", "7"}, {"Content-Type", "application/json"}, {"X-Webhook-Source", "stripe"}}},
      {"lower-case method, no content type added", "post", {}, "hi", "post", {{"Content-Length", "2"}}},
      {"get without body", "GET", {}, "", "GET", {}},
      {"put with empty body", "PUT", {}, "", "PUT", {{"Content-Length", "0"}}},
      {"delete", "DELETE", {}, "", "DELETE", {}},
      {"framing headers come from the request",
       "POST",
       {{"host", "evil.example"},
        {"content-length", "999"},
        {"transfer-encoding", "chunked"},
        {"trailer", "X-T"},
        {"x-a", "1"}},
       "abc",
       "POST",
       {{"Content-Length", "3"}, {"X-A", "1"}}},
      {"empty value, accept and user agent as given",
       "GET",
       {{"x-empty", ""}, {"accept", "text/html"}, {"user-agent", "Provider/1.0"}},
       "",
       "GET",
       {{"Accept", "text/html"}, {"User-Agent", "Provider/1.0"}, {"X-Empty", ""}}},
      {"large body without expect", "POST", {}, big, "POST", {{"Content-Length", std::to_string(big.size())}}},
  };
  auto server = okServer();
  LocalForwarder fw(forwarderOptions());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SentCase& c = cases[i];
    SCOPED_TRACE(c.name);
    ForwardResult r = forward(fw, request(c.method, server.url(), "/hook", c.body, c.headers));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(r.status, 200);
    auto got = server.requests();
    // The server is shared by the cases and keeps its requests, so after case i there must be
    // exactly i + 1. A retry or a stray extra request would break the count.
    ASSERT_EQ(got.size(), i + 1);
    const ReceivedRequest& sent = got.back();
    EXPECT_EQ(sent.method, c.wantMethod);
    EXPECT_EQ(sent.target, "/hook");
    // Comparing the whole list also proves that Host was sent once. In the framing case the given
    // "evil.example" must have been replaced by the target's own address and port.
    EXPECT_EQ(sent.values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(headersBesidesHost(sent), c.wantHeaders) << sent.head;
    // EXPECT_EQ would print both bodies on a mismatch, 2 MiB each in the last case; the size is
    // enough.
    EXPECT_TRUE(sent.body == c.body) << "body of " << sent.body.size() << " bytes";
  }
}

TEST_P(LocalForwarderTest, NamesDifferingOnlyInCaseBecomeOneHeader) {
  auto server = okServer();
  LocalForwarder fw(forwarderOptions());
  // The map compares names by case, so these are three separate entries until the forwarder brings
  // them to one canonical name.
  auto r = forward(fw, request("GET", server.url(), "/", "", {{"x-dup", "a"}, {"X-Dup", "b"}, {"X-DUP", "c"}}));
  ASSERT_EQ(r.outcome, Outcome::response) << r.error;
  auto values = server.requests().at(0).values("X-Dup");
  ASSERT_EQ(values.size(), 1u);
  // Which of the three values wins is left open; the rule is that one of them is sent unchanged
  // and not a joined "a, b, c".
  EXPECT_TRUE(values[0] == "a" || values[0] == "b" || values[0] == "c");
  EXPECT_EQ(headersBesidesHost(server.requests()[0]).at(0).first, "X-Dup");
}

TEST_P(LocalForwarderTest, PathAndQueryGoOnTheRequestLine) {
  // An escape already present stays as it is: "%20" must not turn into "%2520", while a raw space
  // becomes "%20". A path that begins with its query gets the missing slash, so "?q=1" goes out as
  // "/?q=1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b?x=1&y=%20", "/a/b?x=1&y=%20"},
      {"/a b", "/a%20b"},
      {"?q=1", "/?q=1"},
      {"/", "/"},
  };
  auto server = okServer();
  LocalForwarder fw(forwarderOptions());
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = forward(fw, request("GET", server.url(), path));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(server.requests().back().target, want);
  }
}

// Where each spelling of a dot segment lands on the local server: curl and
// the server resolve what is left, so nothing may be left to climb with.
TEST_P(LocalForwarderTest, DotSegmentsLandInsideTheTargetsPath) {
  // The target here has the path /webhooks, and climbing stops there: in
  // "/hooks/github/../admin/delete-all" the ".." removes "github", while in "/../admin/delete-all"
  // it has nothing left to remove. Percent-encoded dots count as dots in either letter case. Dots
  // after the "?" are data and stay, and a final ".." leaves a trailing slash, so "/a/b/.."
  // becomes "/a/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/hooks/github/../admin/delete-all", "/webhooks/hooks/admin/delete-all"},
      {"/../admin/delete-all", "/webhooks/admin/delete-all"},
      {"/./../x", "/webhooks/x"},
      {"/%2e%2e/admin", "/webhooks/admin"},
      {"/%2E%2e/admin", "/webhooks/admin"},
      {"/.%2E/%2e./admin?q=/../x", "/webhooks/admin?q=/../x"},
      {"/a/b/..", "/webhooks/a/"},
  };
  auto server = okServer();
  LocalForwarder fw(forwarderOptions());
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = forward(fw, request("GET", server.url() + "/webhooks", path));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(server.requests().back().target, want);
  }
}

TEST_P(LocalForwarderTest, RequestThatCannotBeBuiltSendsNothing) {
  auto server = okServer();
  auto elsewhere = okServer();
  // Appended to the target, "@host:port/x" turns the target's own address into user name and
  // password and makes the second address the host. A real server there shows whether anything was
  // sent to it.
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  struct Case {
    std::string method, path, wantInError;
  };
  // The fourth case leads back to the same server and still counts as leaving the target, so
  // comparing host and port alone would not do. A method may hold neither spaces nor line breaks,
  // since either would change the request line.
  const std::vector<Case> cases = {
      {"POST", "x", "parse"},  // glued to the port
      {"POST", "@" + other + "/x", "leaves the target"},
      {"POST", "\\@" + other + "/x", "leaves the target"},
      {"POST", "@127.0.0.1:" + std::to_string(server.port()) + "/x", "leaves the target"},  // adds credentials
      {"GE T", "/x", "invalid method"},
      {"POST\r\nX: 1", "/x", "invalid method"},
  };
  LocalForwarder fw(forwarderOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = forward(fw, request(c.method, server.url(), c.path, "body"));
    EXPECT_EQ(r.outcome, Outcome::notBuilt);
    EXPECT_NE(r.error.find(c.wantInError), std::string::npos) << r.error;
    // For a request that can't be built, the whole error is the reason it is unsendable; no "Post
    // ..." prefix comes before it.
    EXPECT_EQ(r.unsendable, r.error);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.duration.count(), 0);
  }
  // A connection made by mistake could arrive after the result, so the servers get a moment before
  // their counts are read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_P(LocalForwarderTest, HeaderWithLineBreakOrNulFailsWithoutSending) {
  // Line breaks would let one field start another, and a space or colon in a name would shift
  // where the value begins. The NUL case passes its length of 3, because a string built from the
  // bare literal would end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"X-A", "a\r\nX-Injected: 1"},
      {"X-A", "a\nb"},
      {"X-A", std::string("a\0b", 3)},
      {"X-A\r\nX-Injected", "1"},
      {"X A", "1"},
      {"X-A:B", "1"},
  };
  auto server = okServer();
  LocalForwarder fw(forwarderOptions());
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto r = forward(fw, request("POST", server.url(), "/x", "b", {{"X-Fine", "1"}, {name, value}}));
    // Unlike a bad method or path, a bad header gives noResponse and not notBuilt. What marks it
    // as pointless to send again is the text in `unsendable`.
    EXPECT_EQ(r.outcome, Outcome::noResponse);
    EXPECT_NE(r.error.find("invalid header field"), std::string::npos) << r.error;
    EXPECT_TRUE(r.unsendable.starts_with("invalid header field")) << r.unsendable;
    // X-Fine is valid, yet it isn't reported as sent: one bad field stops the whole request.
    EXPECT_TRUE(r.sentHeaders.empty());
    EXPECT_EQ(r.request.headers.at(name), value);  // what arrived, for the history
    EXPECT_EQ(r.status, 0);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0u);
}

TEST_P(LocalForwarderTest, AnswerKeepsFirstHeaderValuesUnderCanonicalNames) {
  RawLocalServer server([](const ReceivedRequest&) {
    // The two custom headers differ only in case, so both become X-Custom; "one" came first and
    // stays in the main map. A 500 is still an answer, with an empty error.
    return Reply{{{0ms,
                   "HTTP/1.1 500 Internal Server Error\r\nx-custom: one\r\nX-Custom: two\r\n"
                   "content-type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops"}}};
  });
  LocalForwarder fw(forwarderOptions());
  auto r = forward(fw, request("POST", server.url(), "/x", "b"));
  ASSERT_EQ(r.outcome, Outcome::response) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error, "");
  const std::map<std::string, std::string> want = {
      {"Connection", "close"}, {"Content-Length", "4"}, {"Content-Type", "text/plain"}, {"X-Custom", "one"}};
  EXPECT_EQ(r.headers, want);
  // The later value is kept apart, for the history.
  const std::multimap<std::string, std::string> more = {{"X-Custom", "two"}};
  EXPECT_EQ(r.moreHeaders, more);
  EXPECT_EQ(r.body, "oops");
}

TEST_P(LocalForwarderTest, TrailersAreNotHeaders) {
  RawLocalServer server([](const ReceivedRequest&) {
    // The chunk of 5 bytes is "hello" and the chunk of size 0 ends the body, so X-Sum comes after
    // the body and is a trailer. The Trailer header that announces it stands in the head and is
    // kept.
    return Reply{{{0ms,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nConnection: close\r\n\r\n"
                   "5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n"}}};
  });
  LocalForwarder fw(forwarderOptions());
  auto r = forward(fw, request("GET", server.url(), "/"));
  ASSERT_EQ(r.outcome, Outcome::response) << r.error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.headers.contains("X-Sum"));
  EXPECT_EQ(r.headers.at("Trailer"), "X-Sum");
}

TEST_P(LocalForwarderTest, AnswerBodyIsCutWithoutFailing) {
  std::string body(100000, '\0');
  // The alphabet repeats every 26 bytes, which doesn't divide 65536, so a block of that size that
  // is skipped or repeated would show as shifted letters.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The limit is 65536 bytes. One below and exactly at the limit arrive whole, 65537 loses its
  // last byte, and 100000 loses 34464, each time without an error.
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, body.size()}) {
    SCOPED_TRACE(size);
    RawLocalServer server([&](const ReceivedRequest&) { return Reply::http(200, {}, body.substr(0, size)); });
    LocalForwarder fw(forwarderOptions());
    auto r = forward(fw, request("GET", server.url(), "/"));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body.substr(0, std::min<std::size_t>(size, 65536))) << r.body.size();
  }
}

TEST_P(LocalForwarderTest, RefusedConnectionIsNoResponse) {
  LocalForwarder fw(forwarderOptions());
  test::ClosedPort closed;
  const std::string target = closed.url();
  auto r = forward(fw, request("POST", target, "/x", "b"));
  EXPECT_EQ(r.outcome, Outcome::noResponse);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, "");
  // The error opens with the method written as "Post" and the quoted URL. FailuresAreWordedAlike
  // checks the words that follow.
  EXPECT_TRUE(r.error.starts_with("Post \"" + target + "/x\": ")) << r.error;
}

TEST_P(LocalForwarderTest, FollowsAtMostTenRedirects) {
  // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
  RawLocalServer server([](const ReceivedRequest& req) {
    // Skips the three characters of "/r/", so "/r/10" gives 10.
    int n = std::atoi(req.target.substr(3).c_str());
    if (n == 0) return Reply::http(200, {{"X-Final", "yes"}}, "done");
    return Reply::http(302, {{"Location", "/r/" + std::to_string(n - 1)}, {"X-Hop", "1"}}, "moved");
  });
  LocalForwarder fw(forwarderOptions());

  auto ten = forward(fw, request("GET", server.url(), "/r/10"));
  ASSERT_EQ(ten.outcome, Outcome::response) << ten.error;
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "done");
  EXPECT_EQ(ten.headers.at("X-Final"), "yes");
  // X-Hop came with the redirects alone, so finding it here would mean that headers of a hop were
  // mixed into the final answer.
  EXPECT_FALSE(ten.headers.contains("X-Hop"));
  // The first request and ten followed redirects, "/r/10" down to "/r/0".
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = forward(fw, request("GET", server.url(), "/r/11"));
  EXPECT_EQ(eleven.outcome, Outcome::noResponse);
  EXPECT_NE(eleven.error, "");
  EXPECT_EQ(eleven.status, 0);
  EXPECT_TRUE(eleven.headers.empty());
  // Eleven more: "/r/11" down to "/r/1". The redirect from "/r/1" would be the eleventh, so "/r/0"
  // isn't asked for, and nothing of the last 302 shows in the result.
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST_P(LocalForwarderTest, TimeLimitCoversTheWholeExchange) {
  LocalForwarder::Options options = forwarderOptions();
  options.timeout = 600ms;
  LocalForwarder fw(options);

  // No headers in time: a failure, timed until the limit.
  RawLocalServer silent([](const ReceivedRequest&) { return Reply::silent(); });
  auto r = forward(fw, request("POST", silent.url(), "/x", "b"));
  EXPECT_EQ(r.outcome, Outcome::noResponse);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  // The lower bound stays 50 ms under the limit of 600 ms to allow for clock rounding; the upper
  // one is wide for slow machines.
  EXPECT_GE(r.duration, 550ms);
  EXPECT_LT(r.duration, 10s);

  // Headers at once, the body too slow: an answer with what arrived, timed
  // until the headers.
  RawLocalServer slowBody([](const ReceivedRequest&) {
    // Ten bytes are announced, five come at once and the rest after 5 s, far beyond the 600 ms
    // limit. The result is therefore a 200 with "12345", and its duration stays under 550 ms
    // although the call itself lasts until the limit.
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345"}, {5s, "67890"}}};
  });
  auto partial = forward(fw, request("GET", slowBody.url(), "/"));
  ASSERT_EQ(partial.outcome, Outcome::response) << partial.error;
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "12345");
  EXPECT_LT(partial.duration, 550ms);
}

TEST_P(LocalForwarderTest, LoopbackTargetsIgnoreTheProxy) {
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
  };
  // The environment belongs to the whole process, so later tests would inherit the proxy. An unset
  // variable is kept as nullopt, which differs from one set to an empty string.
  std::vector<SavedEnv> saved;
  test::ClosedPort closedProxy;
  // Nobody listens on the proxy's port, so a request that did go through it would fail.
  const std::string proxy = closedProxy.url();
  // The NO_PROXY variables are removed as well; otherwise an exemption from the surrounding
  // environment could let the test pass.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("http_proxy", proxy.c_str(), 1);

  auto server = okServer();
  {
    // The block ends the forwarder's life before the variables are put back. The server is asked
    // both by address and as localhost, as both spellings have to count as loopback.
    LocalForwarder fw(forwarderOptions());
    auto numeric = forward(fw, request("GET", server.url(), "/"));
    auto named = forward(fw, request("GET", "http://localhost:" + std::to_string(server.port()), "/"));
    EXPECT_EQ(numeric.outcome, Outcome::response) << numeric.error;
    EXPECT_EQ(named.outcome, Outcome::response) << named.error;
  }
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
}

#ifdef __linux__
// Linux lists one entry per thread of the process in this directory.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_P(LocalForwarderTest, ManyRequestsInFlightOnOneThread) {
  constexpr int count = 300;
  // Holding each answer for a second makes the requests overlap. One by one, 300 of them would
  // take about 300 s and miss the 60 s deadline below.
  RawLocalServer server([](const ReceivedRequest&) { return Reply::http(200, {}, "held", 1s); });
  // Counted once the server's thread runs: ThreadSanitizer starts a helper
  // thread of its own with the first thread of the process.
  const std::size_t before = threadCount();
  LocalForwarder fw(forwarderOptions());
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  // By name, so that looking the host up is part of what is measured.
  const std::string target = "http://localhost:" + std::to_string(server.port());
  for (int i = 0; i < count; ++i) {
    fw.submit(request("POST", target, "/n/" + std::to_string(i), "x"), [&](ForwardResult r) {
      (r.outcome == Outcome::response && r.status == 200 ? answered : failed)++;
    });
  }
  // The first sample comes right after the submits and more follow every 10 ms, so threads that
  // live only during the transfers are seen as well.
  std::size_t peak = threadCount();
  // Held one second each: done in seconds unless they are served one by one.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered + failed < count && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, threadCount());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered, count);
  EXPECT_EQ(failed, 0);
  // The forwarding thread; nothing per request.
  EXPECT_LE(peak, before + 1);
}
#endif

// Bodies above 64 KiB take turns, 4 MiB of them on their way at once, and a
// small request passes the large ones that wait: the local server gets the
// small one before the fifth large one.
TEST_P(LocalForwarderTest, LargeBodiesTakeTurnsWhileSmallOnesPass) {
  using Clock = std::chrono::steady_clock;
  // Guards `arrived`, which the server's handler fills while the test runs.
  std::mutex m;
  std::vector<std::pair<std::string, Clock::time_point>> arrived;
  RawLocalServer server([&](const ReceivedRequest& r) {
    {
      std::lock_guard lock(m);
      arrived.emplace_back(r.target, Clock::now());
    }
    // Holding the answers for 500 ms keeps the first large requests unfinished, so the later ones
    // really have to wait.
    return Reply::http(200, {}, "ok", 500ms);
  });
  LocalForwarder fw(forwarderOptions());
  // 1 MiB each, so four of them fill the 4 MiB that may be on their way. The fifth has to wait
  // until one of the first is answered, about 500 ms later.
  const std::string large(1 << 20, 'x');
  std::vector<std::future<ForwardResult>> results;
  auto submit = [&](const std::string& path, const std::string& body) {
    auto promise = std::make_shared<std::promise<ForwardResult>>();
    results.push_back(promise->get_future());
    fw.submit(request("POST", server.url(), path, body), [promise](ForwardResult r) { promise->set_value(std::move(r)); });
  };
  const auto started = Clock::now();
  for (int i = 0; i < 8; ++i) submit("/large/" + std::to_string(i), large);
  // Submitted last on purpose: in plain order of submission it would arrive ninth.
  submit("/small", "{}");
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.error;
  }
  std::lock_guard lock(m);
  ASSERT_EQ(arrived.size(), 9u);
  int largeEarly = 0;
  Clock::time_point small{}, fifthLarge = Clock::time_point::max();
  std::vector<Clock::time_point> larges;
  for (const auto& [path, at] : arrived) {
    if (path == "/small") {
      small = at;
      continue;
    }
    larges.push_back(at);
    // 400 ms lies below the 500 ms for which answers are held, so what arrives earlier can't have
    // used a turn freed by an answer.
    if (at - started < 400ms) ++largeEarly;
  }
  std::sort(larges.begin(), larges.end());
  // Nine requests arrived and one was small, so there are eight times here and index 4 is the
  // fifth.
  fifthLarge = larges[4];
  EXPECT_EQ(largeEarly, 4) << "large bodies on their way at once";
  EXPECT_LT(small, fifthLarge) << "the small request waited for the large ones";
  // Measured from the first arrival and not from the submit, so a slow start of the forwarder
  // doesn't count as waiting.
  EXPECT_GE(fifthLarge - larges[0], 400ms);
}

// A local server that holds large requests long does not make them wait for
// each other's answers: after a second's wait a large body goes anyway.
TEST_P(LocalForwarderTest, ALargeBodyWaitsAtMostASecondForItsTurn) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::vector<Clock::time_point> arrived;
  RawLocalServer server([&](const ReceivedRequest&) {
    {
      std::lock_guard lock(m);
      arrived.push_back(Clock::now());
    }
    // No answer comes before 3 s, so a body that arrives sooner can't owe its turn to one.
    return Reply::http(200, {}, "ok", 3s);
  });
  LocalForwarder::Options options = forwarderOptions();
  // A body sent as late as 2.5 s and held for 3 s is answered at 5.5 s, still within this limit.
  options.timeout = 6s;
  LocalForwarder fw(options);
  const std::string large(1 << 20, 'x');
  std::vector<std::future<ForwardResult>> results;
  const auto started = Clock::now();
  for (int i = 0; i < 12; ++i) {
    auto promise = std::make_shared<std::promise<ForwardResult>>();
    results.push_back(promise->get_future());
    fw.submit(request("POST", server.url(), "/large/" + std::to_string(i), large),
              [promise](ForwardResult r) { promise->set_value(std::move(r)); });
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.error;
  }
  std::lock_guard lock(m);
  ASSERT_EQ(arrived.size(), 12u);
  std::sort(arrived.begin(), arrived.end());
  // Together with the next check this brackets the one-second wait: four go at once, and the fifth
  // not before about a second, with 100 ms of slack.
  EXPECT_LT(arrived[3] - started, 900ms);
  EXPECT_GE(arrived[4] - started, 900ms) << "the fifth went before its turn";
  // The bound lies below the 3 s hold, so even the twelfth went out before any answer could have
  // freed a turn.
  EXPECT_LT(arrived[11] - started, 2500ms) << "the last waited for answers";
}

TEST_P(LocalForwarderTest, WaitingForASlotCountsAgainstTheTimeLimit) {
  LocalForwarder::Options options = forwarderOptions();
  // The limit runs from the submit. With one slot and answers after 1 s, the second request would
  // need 2 s in all and the third 3 s, both more than 1.6 s.
  options.timeout = 1600ms;
  options.maxInFlight = 1;
  LocalForwarder fw(options);
  RawLocalServer held([](const ReceivedRequest&) { return Reply::http(200, {}, "held", 1s); });

  // The first is answered after 1 s; the second starts then with 0.6 s of
  // its time left, too little; the third never gets its turn.
  std::vector<std::future<ForwardResult>> results;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<ForwardResult>>();
    results.push_back(promise->get_future());
    fw.submit(request("POST", held.url(), "/" + std::to_string(i), "b"),
              [promise](ForwardResult r) { promise->set_value(std::move(r)); });
  }
  for (auto& f : results) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto first = results[0].get(), second = results[1].get(), third = results[2].get();
  EXPECT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(second.outcome, Outcome::noResponse);
  // The second did get its slot, so it fails with an ordinary timeout; the message about waiting
  // for a slot belongs to the third.
  EXPECT_NE(second.error.find("timed out"), std::string::npos) << second.error;
  EXPECT_LT(second.duration, 10s);
  EXPECT_EQ(third.outcome, Outcome::noResponse);
  SCOPED_TRACE("first " + std::to_string(first.duration.count()) + " ms, second " +
               std::to_string(second.duration.count()) + " ms: " + second.error);
  // The text is compared in full, so the time limit, the option's name and its value all have to
  // match the options set above.
  EXPECT_EQ(third.error, "Post \"" + held.url() +
                             "/2\": timed out after 1.6s waiting for a free slot (--max-in-flight 1)");
  EXPECT_GE(third.duration, 1500ms);
  // The second request reached the server before it timed out; the third was not sent at all.
  EXPECT_EQ(held.requests().size(), 2u);
}

// Descriptors taken by something else than the forwarder, up to the limit:
// requests wait for one instead of failing, and go out once one is free.
TEST_P(LocalForwarderTest, RequestsWaitForAFreeDescriptor) {
  // Created before the limit is lowered. The test servers run in this same process, so their
  // descriptors count against the same limit as the forwarder's.
  auto server = okServer();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto files = platform::openFiles();
  ASSERT_TRUE(files.has_value());
  rlimit lowered = saved;
  // With 20 descriptors open the new limit would be 84: room for the forwarder and its warm-up,
  // and few enough to use up quickly. Only the soft limit is lowered, because an unprivileged
  // process can't raise its hard limit again.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, files->open + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  // Runs twice, once in the test and once from Restore. Clearing the list matters: closing the
  // same numbers again could hit descriptors that were opened in between.
  auto release = [&] {
    for (int fd : taken) ::close(fd);
    taken.clear();
  };
  // Puts the limit back even when a failed ASSERT returns early. It is declared after what it uses
  // and before the forwarder, so it runs once the forwarder is gone and while `taken` and `saved`
  // still exist.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }};

  LocalForwarder fw(forwarderOptions());
  // One answer before the descriptors run out: it starts the forwarding
  // thread and walks its code once, so that UBSan's type checks (which need
  // a free descriptor on their first run) are done by then. It goes to a
  // server of its own, so no kept-alive connection serves the requests below.
  auto warmUpServer = okServer();
  std::promise<ForwardResult> first;
  fw.submit(request("POST", warmUpServer.url(), "/warm-up", "b"), [&](ForwardResult r) { first.set_value(std::move(r)); });
  auto warmUp = first.get_future();
  ASSERT_EQ(warmUp.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(warmUp.get().status, 200);
  // Opens files until the system refuses, which leaves no free descriptor for a new connection.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_FALSE(taken.empty());
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::string> errors;
  std::mutex errorsMu;
  for (int i = 0; i < 3; ++i) {
    fw.submit(request("POST", server.url(), "/" + std::to_string(i), "b"), [&](ForwardResult r) {
      if (r.outcome == Outcome::response && r.status == 200) return (void)++answered;
      std::lock_guard lock(errorsMu);
      errors.push_back(r.error);
      ++failed;
    });
  }
  std::this_thread::sleep_for(500ms);
  // Neither an answer nor a failure may have come by now: the requests have to be waiting. If one
  // did fail, its error is shown.
  EXPECT_EQ(answered + failed, 0) << (errors.empty() ? "" : errors.front());
  release();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (answered + failed < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The descriptors are free again, so the same three submits must succeed without being repeated.
  EXPECT_EQ(answered, 3);
  std::lock_guard lock(errorsMu);
  EXPECT_EQ(failed, 0) << (errors.empty() ? "" : errors.front());
}

TEST_P(LocalForwarderTest, StopAbandonsTransfersInFlight) {
  RawLocalServer silent([](const ReceivedRequest&) { return Reply::silent(); });
  std::atomic<int> completions{0};
  LocalForwarder fw(forwarderOptions());
  for (int i = 0; i < 5; ++i) {
    fw.submit(request("POST", silent.url(), "/x", "b"), [&](ForwardResult) { ++completions; });
  }
  // Stopping earlier could catch requests that were not sent yet; this makes sure all five are in
  // flight.
  ASSERT_TRUE(silent.waitForRequests(5, 10s));
  fw.stop();
  // A submit after stop must be dropped without calling its completion, and a second stop must do
  // no harm.
  fw.submit(request("POST", silent.url(), "/x", "b"), [&](ForwardResult) { ++completions; });
  fw.stop();
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(silent.requests().size(), 5u);
}

// Failures read as curl words them, whichever path sent the request: the
// history and the console show these texts. Times in them are elided.
TEST_P(LocalForwarderTest, FailuresAreWordedAlike) {
  test::ClosedPort closed;
  const std::string closedPort = std::to_string(closed.port());
  // Sends nothing and ends after 50 ms, which the client sees as an empty reply.
  RawLocalServer readsThenCloses([](const ReceivedRequest&) { return Reply{{{50ms, ""}}}; });
  RawLocalServer silent([](const ReceivedRequest&) { return Reply::silent(); });
  RawLocalServer notHTTP([](const ReceivedRequest&) { return Reply{{{0ms, "hello there\r\n\r\n"}}}; });
  RawLocalServer headCut([](const ReceivedRequest&) { return Reply{{{0ms, "HTTP/1.1 200 OK\r\nX-A: 1\r\n"}}}; });
  RawLocalServer badStatus([](const ReceivedRequest&) { return Reply{{{0ms, "HTTP/1.1 2x0 OK\r\n\r\n"}}}; });
  RawLocalServer badVersion([](const ReceivedRequest&) { return Reply{{{0ms, "HTTP/1.5 200 OK\r\n\r\n"}}}; });
  RawLocalServer statusCut([](const ReceivedRequest&) { return Reply{{{0ms, "HTTP/1.1 20"}}}; });
  RawLocalServer badField([](const ReceivedRequest&) { return Reply{{{0ms, "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"}}}; });
  RawLocalServer loops([](const ReceivedRequest&) { return Reply::http(302, {{"Location", "/again"}}); });
  // Both redirects below lead to the closed port and differ in scheme, so the refusal is compared
  // for https and for http.
  RawLocalServer toHTTPS([&](const ReceivedRequest&) {
    return Reply::http(307, {{"Location", "https://127.0.0.1:" + closedPort + "/next"}});
  });
  RawLocalServer toClosed([&](const ReceivedRequest&) {
    return Reply::http(307, {{"Location", "http://127.0.0.1:" + closedPort + "/next"}});
  });
  RawLocalServer badPort([](const ReceivedRequest&) {
    return Reply::http(301, {{"Location", "http://127.0.0.1:99999/next"}});
  });
  struct Case {
    std::string name, target, want;  // `want` a regular expression for what follows `Post "URL": `
    // True only where the target itself refuses. A refusal after a redirect has the same wording
    // but leaves the flag false, since the target had already received the request by then.
    bool refused = false;
  };
  // These are regular expressions, hence the escaped dots and brackets; "\\d+" stands for the
  // times, which vary from run to run.
  const std::vector<Case> cases = {
      {"refused", closed.url(),
       "Failed to connect to 127\\.0\\.0\\.1 port " + closedPort + " after \\d+ ms: Couldn't connect to server", true},
      {"refused by name", "http://localhost:" + closedPort,
       "Failed to connect to localhost port " + closedPort + " after \\d+ ms: Couldn't connect to server", true},
      {"read, then closed", readsThenCloses.url(), "Empty reply from server"},
      {"no answer in time", silent.url(), "Operation timed out after \\d+ milliseconds with 0 bytes received"},
      {"not HTTP", notHTTP.url(), "Received HTTP/0\\.9 when not allowed"},
      {"bad status", badStatus.url(), "Unsupported response code in HTTP response"},
      {"bad version", badVersion.url(), "Unsupported HTTP version \\(1\\.5\\) in response"},
      {"status line cut short", statusCut.url(), "Empty reply from server"},
      {"bad field", badField.url(), "Header without colon"},
      {"redirect limit", loops.url(), "Maximum \\(10\\) redirects followed"},
      {"redirect to https, refused", toHTTPS.url(),
       "Failed to connect to 127\\.0\\.0\\.1 port " + closedPort + " after \\d+ ms: Couldn't connect to server"},
      {"redirect, refused", toClosed.url(),
       "Failed to connect to 127\\.0\\.0\\.1 port " + closedPort + " after \\d+ ms: Couldn't connect to server"},
      {"redirect to a bad port", badPort.url(),
       "The redirect target URL could not be parsed: Port number was not a decimal number between 0 and 65535"},
  };
  LocalForwarder::Options options = forwarderOptions();
  // Short, because the silent server uses up the whole limit.
  options.timeout = 700ms;
  LocalForwarder fw(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = forward(fw, request("POST", c.target, "/x", "b"));
    EXPECT_EQ(r.outcome, Outcome::noResponse);
    const std::string prefix = "Post \"" + c.target + "/x\": ";
    EXPECT_TRUE(r.error.starts_with(prefix)) << r.error << " status " << r.status << " body " << r.body.size();
    // Without the prefix, the error may be shorter than it, and substr would throw for a start
    // beyond the end.
    if (!r.error.starts_with(prefix)) continue;
    EXPECT_TRUE(std::regex_match(r.error.substr(prefix.size()), std::regex(c.want))) << r.error;
    EXPECT_EQ(r.refused, c.refused) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.headers.empty());
    // The URL reported is the one first asked for, even when it was a later hop, such as "/next",
    // that failed.
    EXPECT_EQ(r.url, c.target + "/x");
  }
}

// What the request after a followed redirect is, as curl makes it: 301 and
// 302 turn a POST into a GET without its body, 303 any method with a body;
// a method given as text stays on the request line; 307 and 308 repeat the
// request as it was.
TEST_P(LocalForwarderTest, RedirectsChangeTheRequestAsCurlDoes) {
  // Written by the test and read by the server's handler on another thread. It is set before the
  // request is submitted, so the handler answers with the status of the current case.
  std::atomic<int> status{0};
  RawLocalServer server([&](const ReceivedRequest& r) {
    if (r.target == "/first") return Reply::http(status.load(), {{"Location", "/second"}}, "moved");
    return Reply::http(200, {}, "ok");
  });
  struct Case {
    std::string method, body;
    int status;
    std::string wantMethod, wantBody;
    bool wantLength;
  };
  // Method and body are decided apart: a PUT answered with 302 goes on as PUT but without "data"
  // and without Content-Length. Lower-case "post" isn't taken for POST, so it keeps its name after
  // a 301 while losing its body. An empty POST repeated after a 307 still carries a
  // Content-Length.
  const std::vector<Case> cases = {
      {"POST", "data", 301, "GET", "", false},   {"POST", "data", 302, "GET", "", false},
      {"POST", "data", 303, "GET", "", false},   {"POST", "data", 307, "POST", "data", true},
      {"POST", "data", 308, "POST", "data", true}, {"POST", "", 307, "POST", "", true},
      {"PUT", "data", 302, "PUT", "", false},    {"PUT", "data", 303, "PUT", "", false},
      {"PUT", "data", 307, "PUT", "data", true}, {"post", "data", 301, "post", "", false},
      {"DELETE", "", 303, "DELETE", "", false},  {"GET", "", 303, "GET", "", false},
      {"HEAD", "", 303, "HEAD", "", false},      {"PATCH", "x", 308, "PATCH", "x", true},
  };
  LocalForwarder fw(forwarderOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    status = c.status;
    const std::size_t before = server.requests().size();
    auto r = forward(fw, request(c.method, server.url(), "/first", c.body, {{"X-Kept", "1"}}));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(r.status, 200);
    // An answer to HEAD has no body, whatever the server meant to send.
    EXPECT_EQ(r.body, c.method == "HEAD" ? "" : "ok");
    auto got = server.requests();
    // Two per case: the one to "/first" and the one the redirect led to.
    ASSERT_EQ(got.size(), before + 2);
    const ReceivedRequest& second = got.back();
    EXPECT_EQ(second.target, "/second");
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.body, c.wantBody);
    EXPECT_EQ(second.values("Content-Length").empty(), !c.wantLength) << second.head;
    // Headers of the request are sent again on the second hop, also where the body is dropped.
    EXPECT_EQ(second.values("X-Kept"), std::vector<std::string>{"1"});
    EXPECT_EQ(r.url, server.url() + "/first");
  }
}

// Authorization and Cookie go only to the first server's scheme, host and
// port; other headers go everywhere a redirect leads.
TEST_P(LocalForwarderTest, CredentialsStayWithTheirOrigin) {
  auto final = okServer();
  RawLocalServer elsewhere([&](const ReceivedRequest& r) {
    if (r.target == "/back") return Reply::http(200, {}, "ok");
    return Reply::http(302, {{"Location", "http://localhost:" + std::to_string(final.port()) + "/end"}});
  });
  RawLocalServer same([&](const ReceivedRequest& r) {
    // A relative Location stays on the same scheme, host and port; 307 keeps the method and the
    // body.
    if (r.target == "/start") return Reply::http(307, {{"Location", "/again"}});
    return Reply::http(200, {}, "ok");
  });
  const std::map<std::string, std::string> headers = {
      {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "o"}};
  LocalForwarder fw(forwarderOptions());
  auto away = forward(fw, request("POST", elsewhere.url(), "/go", "b", headers));
  ASSERT_EQ(away.status, 200) << away.error;
  const ReceivedRequest reached = final.requests().at(0);
  EXPECT_TRUE(reached.values("Authorization").empty()) << reached.head;
  EXPECT_TRUE(reached.values("Cookie").empty()) << reached.head;
  EXPECT_EQ(reached.values("X-Other"), std::vector<std::string>{"o"});
  // Host is written anew for the hop, with the name from the Location and the new port.
  EXPECT_EQ(reached.values("Host"), std::vector<std::string>{"localhost:" + std::to_string(final.port())});

  auto kept = forward(fw, request("POST", same.url(), "/start", "b", headers));
  ASSERT_EQ(kept.status, 200) << kept.error;
  const ReceivedRequest again = same.requests().at(1);
  EXPECT_EQ(again.values("Authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(again.values("Cookie"), std::vector<std::string>{"c=1"});
}

// An answer that leaves its connection open serves the next request too,
// and one the server closed meanwhile is not used again.
TEST_P(LocalForwarderTest, ConnectionsAreKeptForTheNextRequest) {
  RawLocalServer keeps([](const ReceivedRequest&) { return Reply::keptAlive(200, "ok"); });
  RawLocalServer closesQuietly([](const ReceivedRequest&) {
    // The head says nothing about closing, and the length of 2 already ends the answer. That the
    // connection is gone has to be noticed from the connection itself.
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, true};
  });
  LocalForwarder fw(forwarderOptions());
  for (int i = 0; i < 4; ++i) {
    auto r = forward(fw, request("POST", keeps.url(), "/k", "b"));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(keeps.requests().size(), 4u);
  // Four requests over one connection prove the reuse. For the other server, three requests need
  // three connections, and none of them may fail because a dead connection was tried.
  EXPECT_EQ(keeps.connections(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto r = forward(fw, request("POST", closesQuietly.url(), "/c", "b"));
    ASSERT_EQ(r.status, 200) << r.error;
    std::this_thread::sleep_for(50ms);  // the close arrives
  }
  EXPECT_EQ(closesQuietly.requests().size(), 3u);
  EXPECT_EQ(closesQuietly.connections(), 3u);
}

// Chunked answers, their trailers apart, cut like any other.
TEST_P(LocalForwarderTest, ChunkedAnswersAreReadAndCut) {
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // Cuts the body into chunks with their sizes in hexadecimal: 7000 bytes are headed "1b58". An
  // empty body skips the loop and leaves just the closing chunk and its trailer.
  auto chunked = [](const std::string& b, std::size_t piece) {
    std::string text = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < b.size(); at += piece) {
      std::string part = b.substr(at, piece);
      text += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return text + "0\r\nX-After: 1\r\n\r\n";
  };
  // In the largest body the limit falls inside a chunk: nine chunks hold 63000 bytes, so the cut
  // comes 2536 bytes into the tenth.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{65536}, body.size()}) {
    SCOPED_TRACE(size);
    RawLocalServer server([&](const ReceivedRequest&) { return Reply{{{0ms, chunked(body.substr(0, size), 7000)}}}; });
    LocalForwarder fw(forwarderOptions());
    auto r = forward(fw, request("GET", server.url(), "/"));
    ASSERT_EQ(r.outcome, Outcome::response) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(r.body == body.substr(0, std::min<std::size_t>(size, 65536))) << r.body.size();
    EXPECT_FALSE(r.headers.contains("X-After"));
  }
}

// curl takes a head that ends early, after a sound status line, as the
// answer: what came of it is kept.
TEST_P(LocalForwarderTest, AHeadCutShortIsTheAnswer) {
  RawLocalServer server([](const ReceivedRequest&) {
    // Both X-A lines are complete and are kept, the first in the headers and the second in the
    // extra ones. X-B has no line end and is dropped. A cut inside the status line, by contrast,
    // is a failure, as FailuresAreWordedAlike shows.
    return Reply{{{0ms, "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nX-B:"}}};
  });
  LocalForwarder fw(forwarderOptions());
  auto r = forward(fw, request("POST", server.url(), "/", "b"));
  ASSERT_EQ(r.outcome, Outcome::response) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(r.moreHeaders, (std::multimap<std::string, std::string>{{"X-A", "2"}}));
  EXPECT_EQ(r.body, "");
}

// An interim answer is not the answer.
TEST_P(LocalForwarderTest, InterimAnswersAreSkipped) {
  RawLocalServer server([](const ReceivedRequest&) {
    // Two interim answers come before the real one in a single write. Link belongs to the 103, so
    // it must not appear among the headers of the 202.
    return Reply{{{0ms, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                        "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\nConnection: close\r\n\r\nyes"}}};
  });
  LocalForwarder fw(forwarderOptions());
  auto r = forward(fw, request("POST", server.url(), "/", "b"));
  ASSERT_EQ(r.outcome, Outcome::response) << r.error;
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "yes");
  EXPECT_FALSE(r.headers.contains("Link"));
}

// The last argument names the two runs, so a failure shows which path it came from.
INSTANTIATE_TEST_SUITE_P(BothPaths, LocalForwarderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Lean" : "Curl"; });

// Drives `ioc` on this thread until `done` holds or 20 s have passed.
void driveUntil(boost::asio::io_context& ioc, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped and later runs return at once, so every slice
    // starts with restart. Slices of 10 ms let `done` be checked in between.
    ioc.restart();
    ioc.run_for(10ms);
  }
}

// A maxInFlight of 0 means that the user has set no limit.
struct SubmitOnCase {
  std::string name;
  std::size_t bodySize;
  std::size_t maxInFlight;
  bool plainHTTP;
  bool onCaller;  // answered on the thread that drives the caller's context
};

// A small request to a target the lean client serves runs on the caller's
// own loop; what has a turn to take or a limit to keep (large bodies, the
// user's in-flight limit) or is curl's goes to the forwarding thread as
// with submit. Either way the answer is the same.
TEST(LocalForwarderSubmitOn, LightRequestsRunOnTheCallersLoop) {
  // Each later case changes one thing about the first: a body of 100 KiB, above the 64 KiB from
  // which bodies take turns, a limit of 4, or the lean client switched off. Any one of these is
  // enough to move the request off the caller's thread.
  const std::vector<SubmitOnCase> cases = {
      {"small", 10, 0, true, true},
      {"large body", 100 * 1024, 0, true, false},
      {"the user's limit", 10, 4, true, false},
      {"curl", 10, 0, false, false},
  };
  RawLocalServer server([](const ReceivedRequest& r) { return Reply::http(200, {}, "got " + std::to_string(r.body.size())); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalForwarder::Options options;
    options.maxInFlight = c.maxInFlight;
    options.plainHTTP = c.plainHTTP;
    // Before the forwarder: connections it keeps there go first.
    boost::asio::io_context ioc;
    LocalForwarder fw(options);
    std::atomic<bool> done{false};
    std::optional<ForwardResult> result;
    std::thread::id answeredOn;
    fw.submitOn(ioc, request("POST", server.url(), "/light", std::string(c.bodySize, 'b')), [&](ForwardResult r) {
      // The flag is set last: once the test sees `done`, the result and the thread id written
      // before it are visible too, even when the forwarding thread wrote them.
      result = std::move(r);
      answeredOn = std::this_thread::get_id();
      done = true;
    });
    driveUntil(ioc, [&] { return done.load(); });
    ASSERT_TRUE(done);
    // Checks both directions: where onCaller is false, an answer on this thread fails the case as
    // well.
    EXPECT_EQ(answeredOn == std::this_thread::get_id(), c.onCaller);
    ASSERT_EQ(result->outcome, Outcome::response) << result->error;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "got " + std::to_string(c.bodySize));
    EXPECT_EQ(result->request.path, "/light");
    // Clears what the forwarder still has on this context before both are destroyed at the end of
    // the turn.
    fw.endOn(ioc);
  }
}

// What runs on the caller's loop is the caller's to end: stopping the
// forwarder leaves it, endOn abandons it without its completion.
TEST(LocalForwarderSubmitOn, EndOnAbandonsWhatRunsThere) {
  RawLocalServer silent([](const ReceivedRequest&) { return Reply::silent(); });
  std::atomic<int> completions{0};
  boost::asio::io_context ioc;
  LocalForwarder fw;
  for (int i = 0; i < 3; ++i) {
    fw.submitOn(ioc, request("POST", silent.url(), "/x", "b"), [&](ForwardResult) { ++completions; });
  }
  // The requests count as running from the submit on, before the context has been driven at all.
  EXPECT_EQ(fw.runningOn(ioc), 3u);
  // Nothing moves on this context by itself; driving it is what sends the three requests.
  driveUntil(ioc, [&] { return silent.requests().size() == 3; });
  EXPECT_EQ(silent.requests().size(), 3u);
  fw.stop();
  EXPECT_EQ(fw.runningOn(ioc), 3u);
  fw.endOn(ioc);
  EXPECT_EQ(fw.runningOn(ioc), 0u);
  // Drives the context once more after the end, so that a completion left behind would get its
  // chance to run and be counted.
  ioc.restart();
  ioc.run_for(50ms);
  EXPECT_EQ(completions, 0);
}

}  // namespace
}  // namespace zv::forward
