/*
 * Runs webhook deliveries through handleDeliver against real local HTTP servers and checks the
 * forwarded request, the console events, the observer's reports and the JSON answer meant for the
 * relay. A recording emitter and a recording sender write to one shared journal, which gives the
 * order of events and answers and tells a test when a delivery has finished. The fixture's
 * deliver() takes its marks, starts one delivery, waits on the journal and parses the answer, so
 * deliveries within a test run one after another. The last test calls the answer-sending function
 * directly, with a random source that fails.
 */
#include "tunnel/delivery.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "support/raw_local_server.h"

namespace zv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::RawLocalServer;
using test::ReceivedRequest;
using test::Reply;

// What happened, in order: event kinds and "answer" for each message sent.
class Journal {
 public:
  // The entry is stored under the lock and the waiters are woken after it is released, so a woken
  // waiter does not run straight into a mutex that is still held.
  void add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  // Hands out a copy, so a test can go through it while a delivery on another thread is still
  // adding entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // Messages sent, kept here so that they outlive the sender.
  void addSent(std::string framed) {
    {
      // Message and "answer" entry go in under one lock: whoever waitDone wakes on "answer" is
      // sure to find the message in sent().
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(framed));
      entries_.push_back("answer");
    }
    changed_.notify_all();
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until a delivery started after `mark` entries has finished: its
  // answer was sent, or an error was reported.
  bool waitDone(std::size_t mark = 0, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mu_);
    // Looks at the last entry alone, so "received", "delivered" and "failed" keep it waiting for
    // the answer that follows. With mark 2 after an earlier "received", "answer" pair, the old
    // "answer" does not count, because the size must exceed 2. Returns false when the limit passes
    // first. It suits one delivery at a time: with two running, the end of either would satisfy
    // it.
    return changed_.wait_for(lock, limit, [&] {
      return entries_.size() > mark && (entries_.back() == "answer" || entries_.back() == "error");
    });
  }

 private:
  // Mutable, like the condition variable, because the const readers must lock and wait too.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::vector<std::string> sent_;
};

// Stands in for both the console emitter and the delivery observer, so a test can compare what the
// two were told and in which order. Callbacks may come from another thread than the test's, hence
// the lock around each list and the copies handed out.
class RecordingEmitter : public Emitter, public DeliveryObserver {
 public:
  explicit RecordingEmitter(Journal& journal) : journal_(journal) {}
  void Emit(const Event& e) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    // Comes after the event is stored: a test woken by this journal entry then finds the event in
    // events(). The lock is already released here, so the journal's mutex is not taken inside this
    // one.
    journal_.add(e.Kind);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // What a history would keep of each finished delivery.
  struct Finish {
    std::string deliveryID, localRule, url, body, kind;
    std::map<std::string, std::string> sentHeaders;
    std::int64_t receivedAtMs = 0;
    int status = 0;
    bool answered = false;  // the answer had gone out already
  };
  // Copies the fields into strings and maps of its own, so the record does not depend on the
  // lifetime of what the report refers to.
  void deliveryFinished(FinishedDelivery& d) override {
    {
      std::lock_guard lock(mu_);
      // The last field is true if the journal holds any sent message, not this delivery's in
      // particular, so it proves the order just for a test's first delivery. Reading it takes the
      // journal's mutex while mu_ is held; that cannot deadlock, since the journal never calls
      // back into the emitter.
      finished_.push_back({std::string(d.deliveryID), std::string(d.localRule), d.result.url, d.result.request.body,
                           d.event.Kind, d.result.sentHeaders, d.receivedAtMs, d.result.status,
                           !journal_.sent().empty()});
    }
    finishedChanged_.notify_all();
  }
  struct Arrival {
    std::string deliveryID, eventID, endpointID, endpointName, relayRule, method, path, body, target, localRule;
    std::map<std::string, std::string> headers;
    bool transformed = false;
    std::int64_t receivedAtMs = 0;
    std::size_t eventsBefore = 0;  // console events seen before it
  };
  void deliveryReceived(const ReceivedDelivery& d) override {
    std::lock_guard lock(mu_);
    // The number of events stored so far is taken under the same lock as the arrival, which fixes
    // the arrival's place among the console events: 1 means that one event came before it.
    arrivals_.push_back({std::string(d.deliveryID), std::string(d.eventID), std::string(d.endpointID),
                         std::string(d.endpointName), std::string(d.relayRule), std::string(d.method),
                         std::string(d.path), std::string(d.body), std::string(d.target), std::string(d.localRule),
                         d.headers, d.transformed, d.receivedAtMs, events_.size()});
  }
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // Deliveries are reported finished once their answer is sent, so a test
  // that saw the answer waits for the report.
  std::vector<Finish> finished(std::size_t atLeast = 0) const {
    std::unique_lock lock(mu_);
    // Gives up after five seconds and returns whatever is there, so callers still have to check
    // the size. With the default of 0 the condition holds at once and nothing is waited for.
    finishedChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_.size() >= atLeast; });
    return finished_;
  }

 private:
  // Held by reference: the journal must be declared before the emitter and outlive it.
  Journal& journal_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Finish> finished_;
  std::vector<Arrival> arrivals_;
  mutable std::condition_variable finishedChanged_;
};

// Takes the place of the connection's sender: it completes each send at once, on the caller's
// thread, either by journaling the message or with the failure set through failWith.
class RecordingSender : public MessageSender {
 public:
  explicit RecordingSender(Journal& journal) : journal_(journal) {}
  void sendAsync(std::string framed, std::function<void(Result<void>)> done) override {
    Result<void> outcome;
    {
      std::lock_guard lock(mu_);
      if (failWith_) {
        // A failed send leaves no trace in the journal, so an "error" entry there can come only
        // from the emitter.
        outcome = fail(*failWith_);
      } else {
        journal_.addSent(std::move(framed));
      }
    }
    // Called with the lock released, so a callback that sends again or calls failWith does not
    // block on a mutex its own thread holds.
    done(std::move(outcome));
  }
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(text);
  }
  std::vector<std::string> sent() const { return journal_.sent(); }

 private:
  Journal& journal_;
  mutable std::mutex mu_;
  std::optional<std::string> failWith_;
};

// Builds a payload with fixed ids and names that the tests compare literally. URL is left unset; a
// test that needs the fallback from path to URL sets it itself.
wire::deliverPayload payload(std::string method, std::string path, std::string body = "",
                       std::map<std::string, std::string> headers = {}) {
  wire::deliverPayload p;
  p.Type = "deliver";
  p.DeliveryID = "dlv_1";
  p.EventID = "evt_1";
  p.EndpointID = "ep_1";
  p.EndpointName = "payments";
  p.RuleName = "server-rule";
  p.Transformed = true;
  p.Method = std::move(method);
  p.Path = std::move(path);
  p.Headers = std::move(headers);
  p.Body = std::move(body);
  return p;
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : server([this](const ReceivedRequest& r) { return reply ? reply(r) : Reply::http(200, {}, "ok"); }) {}

  // Runs one delivery to completion; returns the answer as parsed JSON, if
  // one was sent.
  std::optional<json> deliver(wire::deliverPayload p, const std::string& target, const std::vector<forward::LocalRule>& rules = {},
                              const std::string& key = "") {
    const std::size_t before = sender->sent().size();
    // Both marks are taken before the delivery starts. Taken later, they could already include its
    // entries, and the wait would run into its limit.
    const std::size_t mark = journal.size();
    // The same object is passed twice, first as the emitter and then as the observer.
    handleDeliver(forwarder, sender, target, rules, key, std::move(p), emitter, emitter);
    EXPECT_TRUE(journal.waitDone(mark)) << "the delivery did not finish";
    auto sent = sender->sent();
    // No new message means that the send failed; the delivery itself still ended, with an "error"
    // entry.
    if (sent.size() == before) return std::nullopt;
    EXPECT_EQ(sent.size(), before + 1);
    // Each message is framed by a closing newline.
    EXPECT_TRUE(sent.back().ends_with("\n"));
    auto doc = parseJSON(sent.back());
    EXPECT_TRUE(doc.has_value());
    return doc ? std::optional<json>(*doc) : std::nullopt;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : emitter.events()) out.push_back(e.Kind);
    return out;
  }

  // Declared before the server, whose handler reads it: it exists before the first request can
  // arrive and is destroyed after the server. In the same way the journal comes before the emitter
  // and the sender that refer to it.
  std::function<Reply(const ReceivedRequest&)> reply;
  RawLocalServer server;
  Journal journal;
  RecordingEmitter emitter{journal};
  // Shared, because a delivery holds on to its sender until it has answered, which may be after
  // the test has let go of it.
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>(journal);
  forward::LocalForwarder forwarder;
};

// wantTarget is the target the local server sees on the request line; wantPath is the path shown
// in the events. They differ once a path holds escapes.
struct RouteCase {
  std::string method, path, url;
  std::string wantMethod, wantTarget, wantPath;
};

TEST_F(DeliveryTest, MethodAndPathFromThePayload) {
  // An empty method becomes POST, and a given one keeps its case. A given path wins over the URL
  // and keeps its query. Without a path the URL's path is used without query and fragment, so
  // "/in/abc?x=1#frag" gives "/in/abc"; there "%20" stays escaped in the request but shows as a
  // space in the events. With no URL, or one that cannot be parsed, the path is "/".
  const std::vector<RouteCase> cases = {
      {"", "/hook", "", "POST", "/hook", "/hook"},
      {"post", "/hook", "", "post", "/hook", "/hook"},
      {"PUT", "", "https://relay.example/in/abc?x=1#frag", "PUT", "/in/abc", "/in/abc"},
      {"", "", "", "POST", "/", "/"},
      {"", "/p?q=1&r=2", "https://relay.example/other", "POST", "/p?q=1&r=2", "/p?q=1&r=2"},
      {"", "", "https://relay.example/a%20b", "POST", "/a%20b", "/a b"},
      {"", "", "::not a url", "POST", "/", "/"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RouteCase& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path + " " + c.url);
    auto p = payload(c.method, c.path, "");
    p.URL = c.url;
    auto answer = deliver(p, server.url());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status_code"], 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got.back().method, c.wantMethod);
    EXPECT_EQ(got.back().target, c.wantTarget);
    auto events = emitter.events();
    // The emitter and the server keep their records across the loop. Each delivery adds two
    // events, so for case i "received" is at 2 * i and the outcome at 2 * i + 1.
    ASSERT_EQ(events.size(), 2 * (i + 1));
    EXPECT_EQ(events[2 * i].Method, c.wantMethod);
    EXPECT_EQ(events[2 * i].Path, c.wantPath);
    EXPECT_EQ(events[2 * i + 1].Path, c.wantPath);
  }
}

TEST_F(DeliveryTest, BodyIsDecodedWhenItIsBase64) {
  // Line breaks inside Base64 are skipped. Text that does not decode is forwarded as it stands:
  // the JSON holds characters outside the alphabet, and "aGVsbG8" has 7 characters where a
  // multiple of 4 is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {R"({"a":1})", R"({"a":1})"},
      {"aGVsbG8", "aGVsbG8"},  // padding missing: not Base64
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_TRUE(deliver(payload("POST", "/b", cases[i].first), server.url()));
    EXPECT_EQ(server.requests().at(i).body, cases[i].second);
    EXPECT_EQ(emitter.events().at(2 * i).Body, cases[i].second);
  }
}

TEST_F(DeliveryTest, FinishedDeliveryCarriesWhatWasSentAndTheRuleThatChoseIt) {
  forward::LocalForwarder withHeaders(forward::LocalForwarder::Options{.extraHeaders = {{"X-Added", "1"}}});
  forward::LocalRule rule;
  rule.Name = "payments-rule";
  rule.Enabled = true;
  rule.ForwardTo = server.url().substr(std::string("http://").size());
  rule.Matcher.Text = "needle";
  const std::size_t mark = journal.size();
  // Calls handleDeliver directly because deliver() uses the fixture's own forwarder, which adds no
  // headers. The default target differs from the server's address, so the 200 shows that the rule
  // chose the target. "needle" has 6 characters, is therefore not Base64, and is matched as plain
  // text.
  handleDeliver(withHeaders, sender, "http://127.0.0.1:1", {rule}, "", payload("POST", "/f", "needle", {{"x-lower", "v"}}),
                emitter, emitter);
  ASSERT_TRUE(journal.waitDone(mark));
  auto finished = emitter.finished(1);
  ASSERT_EQ(finished.size(), 1u);
  const auto& f = finished.front();
  EXPECT_EQ(f.deliveryID, "dlv_1");
  EXPECT_EQ(f.localRule, "payments-rule");
  EXPECT_EQ(f.kind, kinds::delivered);
  EXPECT_EQ(f.url, server.url() + "/f");
  EXPECT_EQ(f.body, "needle");
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.answered);  // reported once the relay has its answer
  EXPECT_GT(f.receivedAtMs, 0);
  // These are the headers as they went out: the relay's "x-lower" in canonical case, together with
  // the forwarder's extra one.
  EXPECT_EQ(f.sentHeaders, (std::map<std::string, std::string>{{"X-Added", "1"}, {"X-Lower", "v"}}));
}

// Whoever checks a webhook's signature on arrival sees the exact bytes that
// will be forwarded (decoded, never the preview) and the relay's headers,
// before the request goes out.
TEST_F(DeliveryTest, ArrivalCarriesTheExactBodyAndTheWebhooksHeaders) {
  // Longer than the 16384 bytes of the preview, so a preview passed on by mistake would show up as
  // a different body.
  const std::string longBody(20000, 'q');
  auto p = payload("PUT", "/sig", base64Encode(longBody), {{"x-signature", "abc"}});
  p.Transformed = true;
  ASSERT_TRUE(deliver(std::move(p), server.url()));
  auto arrivals = emitter.arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  const auto& a = arrivals.front();
  EXPECT_EQ(a.deliveryID, "dlv_1");
  EXPECT_EQ(a.eventID, "evt_1");
  EXPECT_EQ(a.endpointID, "ep_1");
  EXPECT_EQ(a.endpointName, "payments");
  EXPECT_EQ(a.relayRule, "server-rule");
  EXPECT_TRUE(a.transformed);
  EXPECT_EQ(a.method, "PUT");
  EXPECT_EQ(a.path, "/sig");
  EXPECT_EQ(a.body, longBody);
  EXPECT_EQ(a.target, server.url());
  EXPECT_EQ(a.localRule, "");
  // Still in the relay's spelling, unlike the headers reported as sent when a delivery finishes.
  EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"x-signature", "abc"}}));
  EXPECT_GT(a.receivedAtMs, 0);
  EXPECT_EQ(a.eventsBefore, 1u);  // after the `received` line, before the outcome
  EXPECT_EQ(emitter.finished(1).size(), 1u);
}

TEST(CappedBodyTest, MarksBodiesOverTheLimit) {
  EXPECT_EQ(cappedBody(""), "");
  // The limit is inclusive: 16384 bytes pass unchanged, while one more cuts the body to 16384 and
  // adds the marker, which makes the result longer than the limit.
  EXPECT_EQ(cappedBody(std::string(16384, 'a')), std::string(16384, 'a'));
  EXPECT_EQ(cappedBody(std::string(16385, 'a')), std::string(16384, 'a') + "\u2026(truncated)");
}

TEST_F(DeliveryTest, LongBodyIsForwardedWholeWhileRulesAndEventsSeeThePreview) {
  RawLocalServer other([](const ReceivedRequest&) { return Reply::http(202); });
  forward::LocalRule rule;
  rule.Enabled = true;
  rule.ForwardTo = "127.0.0.1:" + std::to_string(other.port());
  // This text occurs only in the marker added to the preview, not in the body of z's. The rule can
  // match, and the 202 can come back, only if rules are given the preview.
  rule.Matcher.Text = "(truncated)";
  const std::vector<forward::LocalRule> rules = {rule};

  const std::string longBody(20000, 'z');
  auto answer = deliver(payload("POST", "/long", base64Encode(longBody)), server.url(), rules);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status_code"], 202);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].body, longBody);
  EXPECT_EQ(emitter.events().at(0).Body, std::string(16384, 'z') + "\u2026(truncated)");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DeliveryTest, AnsweredDeliveryReportsAndAnswersInOrder) {
  reply = [](const ReceivedRequest&) {
    // Sends the same header twice in different case. The answer below carries it once, under the
    // canonical name and with the first value, "one".
    return Reply{{{0ms,
                   "HTTP/1.1 201 Created\r\nx-custom: one\r\nX-Custom: two\r\nContent-Length: 2\r\n"
                   "Connection: close\r\n\r\nok"}}};
  };
  auto p = payload("POST", "/hook", "aGk=", {{"x-webhook-source", "stripe"}});
  std::weak_ptr<RecordingSender> watched = sender;
  // Moves the fixture's pointer away, so the delivery's side alone keeps the sender alive.
  // `sender` is null from here on, which is why the messages are read from the journal.
  handleDeliver(forwarder, std::move(sender), server.url(), {}, "", p, emitter, emitter);
  ASSERT_TRUE(journal.waitDone());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"received", "delivered", "answer"}));

  auto events = emitter.events();
  ASSERT_EQ(events.size(), 2u);
  for (const Event& e : events) {
    EXPECT_EQ(e.Method, "POST");
    EXPECT_EQ(e.Path, "/hook");
    EXPECT_EQ(e.EventID, "evt_1");
    EXPECT_EQ(e.EndpointID, "ep_1");
    EXPECT_EQ(e.EndpointName, "payments");
    EXPECT_EQ(e.RuleName, "server-rule");
    EXPECT_TRUE(e.Transformed);
    EXPECT_EQ(e.Body, "hi");
    ASSERT_TRUE(e.Headers);
    EXPECT_EQ(*e.Headers, p.Headers);
    EXPECT_FALSE(e.Err);
  }
  EXPECT_EQ(events[0].Headers, events[1].Headers);  // one shared map
  EXPECT_EQ(events[1].StatusCode, 201);
  EXPECT_GE(events[1].DurationMs, 0);

  // The delivery kept the connection's sender alive until it answered, and
  // lets go of it afterwards.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
  auto sent = journal.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto doc = parseJSON(sent[0]);
  ASSERT_TRUE(doc);
  // Compared byte for byte: keys are sorted, there is no "error" key on success, and the line ends
  // in a newline. The duration varies from run to run and is taken from the event, which must
  // therefore carry the same value as the answer.
  EXPECT_EQ(sent[0], fmt::format(R"({{"body":"ok","delivery_id":"dlv_1","duration_ms":{},)"
                                 R"("headers":{{"Connection":"close","Content-Length":"2","X-Custom":"one"}},)"
                                 R"("status_code":201,"type":"deliver_resp"}})"
                                 "\n",
                                 events[1].DurationMs));
}

struct AnswerCase {
  std::string name;
  Reply reply;
  int wantStatus;
  std::size_t wantBodySize;
};

TEST_F(DeliveryTest, EveryStatusIsDeliveredWithoutError) {
  // An HTTP error status still counts as delivered, since the local server did answer. The
  // 100000-byte answer is cut to 65536 bytes without a marker, as the size check shows.
  const std::vector<AnswerCase> cases = {
      {"server error", Reply::http(500, {}, "boom"), 500, 4},
      {"redirect not followed without location", Reply::http(304), 304, 0},
      {"long answer", Reply::http(200, {}, std::string(100000, 'r')), 200, 65536},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const AnswerCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because deliver() waits for the delivery to end before
    // the loop moves on.
    reply = [&](const ReceivedRequest&) { return c.reply; };
    auto answer = deliver(payload("POST", "/x", ""), server.url());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status_code"], c.wantStatus);
    EXPECT_EQ((*answer)["body"].get<std::string>().size(), c.wantBodySize);
    EXPECT_TRUE((*answer)["headers"].is_object());
    EXPECT_FALSE(answer->contains("error"));
    EXPECT_EQ(emitter.events().back().Kind, kinds::delivered);
    EXPECT_EQ(emitter.events().back().StatusCode, c.wantStatus);
  }
}

TEST_F(DeliveryTest, RefusedTargetFailsAndAnswersWithTheError) {
  test::ClosedPort closed;
  const std::string target = closed.url();
  // The empty method falls back to POST, which the error text below spells "Post". With no
  // response at all, the status is 0 and the headers are null rather than an empty object.
  auto answer = deliver(payload("", "/hook", "aGk="), target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"received", "failed", "answer"}));
  const Event failed = emitter.events().at(1);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.StatusCode, 0);
  EXPECT_EQ((*answer)["status_code"], 0);
  EXPECT_TRUE((*answer)["headers"].is_null());
  EXPECT_EQ((*answer)["body"], "");
  EXPECT_EQ((*answer)["error"], failed.Err->message());
  EXPECT_EQ((*answer)["duration_ms"], failed.DurationMs);
  EXPECT_TRUE(failed.Err->message().starts_with("Post \"" + target + "/hook\": ")) << failed.Err->message();
}

TEST_F(DeliveryTest, RequestThatCannotBeBuiltFailsAndIsAnswered) {
  RawLocalServer other([](const ReceivedRequest&) { return Reply::http(200); });
  const std::vector<std::string> paths = {"x", "@127.0.0.1:" + std::to_string(other.port()) + "/x"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto answer = deliver(payload("POST", path, "aGk="), server.url());
    ASSERT_TRUE(answer);
    EXPECT_EQ(journal.entries().back(), "answer");
    const Event failed = emitter.events().back();
    EXPECT_EQ(failed.Kind, kinds::failed);
    ASSERT_TRUE(failed.Err);
    EXPECT_EQ(failed.DurationMs, 0);
    EXPECT_EQ((*answer)["status_code"], 0);
    EXPECT_TRUE((*answer)["headers"].is_null());
    EXPECT_EQ((*answer)["body"], "");
    EXPECT_EQ((*answer)["duration_ms"], 0);
    EXPECT_EQ((*answer)["error"], failed.Err->message());
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"received", "failed", "received", "failed"}));
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(other.connections(), 0u);
}

TEST_F(DeliveryTest, HeaderWithLineBreakFailsTheDelivery) {
  // Written out as it is, this value would end its line and start a second header. The delivery
  // fails before a connection is opened, and the error names the header.
  auto answer = deliver(payload("POST", "/x", "", {{"X-Note", "a\r\nX-Injected: 1"}}), server.url());
  ASSERT_TRUE(answer);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"received", "failed"}));
  EXPECT_EQ((*answer)["status_code"], 0);
  EXPECT_NE((*answer)["error"].get<std::string>().find("X-Note"), std::string::npos);
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(DeliveryTest, AnswerIsSignedWithTheSessionKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(deliver(payload("POST", "/x", ""), server.url(), {}, key));
  const std::string raw = sender->sent().at(0);
  EXPECT_TRUE(wire::verifyIncomingMessage(raw, key));
  EXPECT_FALSE(wire::verifyIncomingMessage(raw, "another key"));
  auto doc = parseJSON(raw);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Signing adds "nonce", "sig" and "ts" to the answer; the keys stay in sorted order.
  for (const auto& item : doc->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "delivery_id", "duration_ms", "headers", "nonce", "sig",
                                            "status_code", "ts", "type"}));
}

TEST_F(DeliveryTest, AnswerThatCannotBeWrittenIsReportedLast) {
  sender->failWith("connection closed");
  // The local server did answer, so "delivered" is reported first; the failed send then adds
  // "error", which is also what ends the wait in deliver().
  EXPECT_FALSE(deliver(payload("POST", "/x", ""), server.url()));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"received", "delivered", "error"}));
  EXPECT_EQ(emitter.events().back().Message, "failed to send delivery response: connection closed");
}

TEST(SendDeliverRespTest, AnswerThatCannotBeSignedIsNotSent) {
  Journal journal;
  RecordingEmitter emitter(journal);
  RecordingSender sender(journal);
  // Reports failure in place of filling the buffer. Signing needs random bytes, so with a session
  // key the answer cannot be built.
  auto brokenRandom = [](std::span<std::uint8_t>) { return false; };

  sendDeliverRespWith(sender, "dlv_1", 200, std::map<std::string, std::string>{}, "ok", 5, "", "key", emitter,
                      brokenRandom);
  EXPECT_TRUE(sender.sent().empty());
  ASSERT_EQ(emitter.events().size(), 1u);
  EXPECT_EQ(emitter.events()[0].Kind, kinds::error);
  EXPECT_TRUE(emitter.events()[0].Message.starts_with("failed to send delivery response: ")) << emitter.events()[0].Message;

  // Without a session key nothing is drawn, so nothing can fail.
  sendDeliverRespWith(sender, "dlv_2", 0, std::nullopt, "", 0, "refused", "", emitter, brokenRandom);
  ASSERT_EQ(sender.sent().size(), 1u);
  EXPECT_EQ(sender.sent()[0],
            R"({"body":"","delivery_id":"dlv_2","duration_ms":0,"error":"refused","headers":null,"status_code":0,)"
            R"("type":"deliver_resp"})"
            "\n");
}

}  // namespace
}  // namespace zv::tunnel
