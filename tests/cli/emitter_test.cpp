/*
 * Checks how tunnel events turn into console lines, colored text through renderEvent and JSON
 * through renderEventJSON, and how cliEmitter brings such lines to standard output. The rendering
 * tests compare returned strings with expected ones written out by hand, fed from lineCases and
 * hostileTexts. The emitter tests point descriptor 1 at a pipe with StdoutCapture, emit from one
 * or several threads, flush, and then take the collected bytes. That order matters: lines still
 * queued when the capture ends could go to the restored output and be absent from the result.
 */
#include "cli/console/emitter.h"

#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/console/event_json.h"

namespace zv::cli {
namespace {

using tunnel::Event;
namespace k = tunnel::kinds;
using namespace std::chrono_literals;

// Builds an expected line in which the color covers the tag alone: code "32", tag "[auth]" and
// text "x" give ESC[32m, [auth], ESC[0m, a space, x and a line feed.
std::string col(std::string_view code, std::string_view tag, std::string_view text) {
  return "\x1b[" + std::string(code) + "m" + std::string(tag) + "\x1b[0m " + std::string(text) + "\n";
}

Event ev(std::string kind) {
  Event e;
  e.Kind = std::move(kind);
  return e;
}

// Base for request events; tests change single fields on the returned copy. Status 0 is passed for
// received and failed events, whose expected lines show no status.
Event delivery(std::string kind, std::int64_t status) {
  Event e = ev(std::move(kind));
  e.Method = "POST";
  e.Path = "/hooks/a";
  e.EventID = "evt_1";
  e.StatusCode = status;
  e.DurationMs = 42;
  // Carried for other emitters; never printed.
  e.EndpointID = "ep_9";
  e.EndpointName = "shop";
  e.RuleName = "rule";
  e.Transformed = true;
  // A body that would stand out: since whole lines are compared, any trace of it in the output
  // fails the case.
  e.Body = "{\"secret\":1}";
  return e;
}

// `want` is the complete line with its line feed, or empty for an event that must print nothing;
// `name` labels a failure.
struct LineCase {
  std::string name;
  Event event;
  std::string want;
};

// Blocks below reuse one Event and change it between cases. push_back stores a copy, so earlier
// cases keep their values, but fields set earlier carry over into later cases of the same block;
// reordering statements changes what is tested.
std::vector<LineCase> lineCases() {
  std::vector<LineCase> cases;
  {
    Event e = ev(k::connected);
    e.Name = "box";
    e.DaemonID = "d_1";
    e.Secure = "0a1b2c3d";
    cases.push_back({"connected", e, col("32", "[connected]", "tunnel established as \"box\" (daemon=d_1, secure=0a1b2c3d)")});
    // An empty key must remove the whole ", secure=" part, not leave an empty value behind.
    e.Secure.clear();
    cases.push_back({"connected_without_key", e, col("32", "[connected]", "tunnel established as \"box\" (daemon=d_1)")});
    // The name is shown quoted, with inner quotes and the line feed escaped. The expected text is
    // a raw string, so its \n is a backslash and an n, not a line break.
    e.Name = "my \"box\"\n";
    cases.push_back({"connected_quoted_name", e,
                     col("32", "[connected]", R"(tunnel established as "my \"box\"\n" (daemon=d_1))")});
  }
  {
    Event e = ev(k::disconnected);
    e.Err = Error("read: connection reset");
    e.RetryIn = 2s;
    cases.push_back({"disconnected", e, col("33", "[disconnected]", "read: connection reset -- reconnecting in 2s")});
    // A full minute switches the format to minutes and seconds, so 60s reads 1m0s, while 500ms
    // below stays in milliseconds.
    e.RetryIn = 60s;
    cases.push_back({"disconnected_minute", e, col("33", "[disconnected]", "read: connection reset -- reconnecting in 1m0s")});
    // Without an error the placeholder <nil> takes its place, so the line keeps its shape.
    e.Err.reset();
    e.RetryIn = 500ms;
    cases.push_back({"disconnected_no_error", e, col("33", "[disconnected]", "<nil> -- reconnecting in 500ms")});
  }
  cases.push_back({"received", delivery(k::received, 0), col("36", "[received]", "POST /hooks/a (event=evt_1)")});
  // The statuses sit on both sides of each border: 299 is still green (32), 300 turns yellow (33),
  // 399 is still yellow and 400 turns red (31).
  for (auto [status, code] : std::vector<std::pair<int, std::string>>{
           {200, "32"}, {299, "32"}, {300, "33"}, {399, "33"}, {400, "31"}, {500, "31"}}) {
    cases.push_back({"delivered_" + std::to_string(status), delivery(k::delivered, status),
                     col(code, "[delivered]", "POST /hooks/a -> " + std::to_string(status) + " (42ms)")});
  }
  {
    Event e = delivery(k::failed, 0);
    e.Err = Error("dial tcp 127.0.0.1:8080: connection refused");
    cases.push_back({"failed", e, col("31", "[failed]", "POST /hooks/a (42ms): dial tcp 127.0.0.1:8080: connection refused")});
  }
  {
    Event e = ev(k::ping);
    e.Message = "ab12cd34";
    cases.push_back({"ping", e, col("35", "[ping]", "responded to ping ab12cd34")});
  }
  {
    Event e = ev(k::security);
    // The expected text is spelled out instead of taken from the same constant, so a change of the
    // message's wording fails here.
    e.Message = tunnel::messages::rejectedDeliver;
    cases.push_back({"security", e, col("31", "[security]", "rejected message with invalid signature")});
  }
  {
    Event e = ev(k::error);
    e.Message = tunnel::messages::sendPingResponseFailed(Error("broken pipe"));
    cases.push_back({"error", e, col("31", "[error]", "failed to send ping response: broken pipe")});
  }
  {
    Event e = ev(k::serverError);
    // For this kind Path carries the error code and Message its explanation; the line shares the
    // [error] tag with the plain error kind.
    e.Path = "rate_limited";
    e.Message = "too many connections";
    cases.push_back({"server_error", e, col("31", "[error]", "rate_limited: too many connections")});
  }
  cases.push_back({"auth_refreshing", ev(k::authRefreshing), col("33", "[auth]", "token expired, attempting refresh...")});
  cases.push_back({"auth_refreshed", ev(k::authRefreshed), col("32", "[auth]", "token refreshed, reconnecting...")});
  {
    // The info line has a [service] tag and no color codes, which is why its expected text is not
    // built with col.
    Event e = ev(k::info);
    e.Message = tunnel::messages::authFailedWillRetry(Error("token expired"));
    cases.push_back({"info", e, "[service] authentication failed: token expired -- will retry on reconnect\n"});
  }
  // Waiting for a local server that is down.
  {
    Event e = ev(k::waiting);
    e.Method = "POST";
    e.Path = "/orders";
    e.Target = "http://127.0.0.1:3000";
    cases.push_back({"waiting", e, col("33", "[waiting]", "POST /orders: local server at 127.0.0.1:3000 is down, retrying")});
    e.Kind = k::held;
    // The URL names no port, so the line must show 80, the default for http. The scheme is dropped
    // from the display in both cases.
    e.Target = "http://localhost";
    cases.push_back({"held", e, col("33", "[held]", "POST /orders: kept until the local server at localhost:80 is back")});
    e.Kind = k::redelivered;
    e.StatusCode = 200;
    // 47.6 seconds must read 47s: the fraction is cut off, not rounded up to 48.
    e.HeldFor = 47'600ms;
    cases.push_back({"redelivered", e, col("32", "[redelivered]", "POST /orders -> 200 (held 47s)")});
    e.StatusCode = 500;
    e.HeldFor = 125'000ms;
    cases.push_back({"redelivered 5xx", e, col("31", "[redelivered]", "POST /orders -> 500 (held 2m5s)")});
    // Status 0 together with an error stands for a delivery that got no answer: the arrow and
    // status vanish and the error follows the held time. HeldFor is still the 125 seconds set
    // above, hence 2m5s.
    e.StatusCode = 0;
    e.Err = Error("Empty reply from server");
    cases.push_back({"redelivered without an answer", e,
                     col("31", "[redelivered]", "POST /orders (held 2m5s): Empty reply from server")});
    // With the error cleared, the text after the colon has to come from Message. The 15m0s appears
    // twice because HeldFor (900 seconds) and Message each supply it.
    e.Err.reset();
    e.Kind = k::givenUp;
    e.HeldFor = 900'000ms;
    e.Message = "held longer than 15m0s";
    cases.push_back({"given up", e, col("31", "[given up]", "POST /orders (held 15m0s): held longer than 15m0s")});
  }
  // The message is the same for all six verdicts, so the empty line expected for "verified" and
  // "not_checked" can come from the verdict alone, not from absent text.
  for (const char* verdict : {"mismatch", "stale", "missing", "malformed", "verified", "not_checked"}) {
    Event e = ev(k::signature);
    e.Method = "POST";
    e.Path = "/orders";
    e.Message = "Stripe-Signature does not match the secret of stripe";
    e.Signature = tunnel::SignatureCheck{verdict, "stripe", e.Message};
    // Only a failed check has a line; one that passed or was not made, none.
    const bool failed = std::string_view(verdict) != "verified" && std::string_view(verdict) != "not_checked";
    cases.push_back({std::string("signature ") + verdict, e,
                     failed ? col("31", "[signature]", "POST /orders: Stripe-Signature does not match the secret of stripe")
                            : ""});
  }
  // Kinds that print nothing.
  {
    // The message is filled in to show that the kind itself, not a lack of text, keeps the line
    // empty.
    Event e = ev(k::authExpired);
    e.Message = "x";
    cases.push_back({"auth_expired", e, ""});
  }
  cases.push_back({"empty_kind", ev(""), ""});
  {
    // Kinds are matched with regard to case: even with a name set, the capitalised form yields no
    // line.
    Event e = ev("Connected");
    e.Name = "box";
    cases.push_back({"capitalised_kind", e, ""});
  }
  return cases;
}

TEST(EventLine, EveryKind) {
  for (const auto& c : lineCases()) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
    // failing case by name.
    EXPECT_EQ(renderEvent(c.event), c.want) << c.name;
  }
}

// What a webhook's sender or the server chose, and how a line shows it.
struct HostileText {
  const char* name;
  // `text` holds the raw bytes placed in an event; `shown` is what must appear for them in a text
  // line.
  std::string text, shown;
};
// Control bytes must come out as visible escapes, including U+009B (bytes C2 9B), which terminals
// may take as the start of a control sequence just like ESC [. Printable UTF-8 passes unchanged.
// That C1 sample is split into two literals because a hex escape takes in all hex digits that
// follow, so the 2 of "2J" would otherwise become part of \x9B.
const HostileText hostileTexts[] = {
    {"title and clear-screen sequences", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
    {"bell", "/a\a", "/a\\x07"},
    {"tab", "/a\tb", "/a\\tb"},
    {"carriage return over the line", "/a\r\x1b[32m[delivered]", "/a\\r\\x1b[32m[delivered]"},
    {"line feed", "/a\n[delivered] fake", "/a\\n[delivered] fake"},
    {"DEL", "/a\x7f", "/a\\x7f"},
    {"C1 CSI", "/\xC2\x9B" "2J", "/\\u009b2J"},
    {"plain non-ASCII", "/caf\xC3\xA9/\xE6\x97\xA5", "/caf\xC3\xA9/\xE6\x97\xA5"},
};

// Puts each sample into the fields that outsiders can fill and compares the whole line. The color
// codes around the tag must stay real escapes, so escaping has to apply to the inserted text and
// not to the finished line.
TEST(EventLine, OutsideTextIsShownEscapedAndTheLineStaysOne) {
  for (const auto& h : hostileTexts) {
    const std::string& x = h.text;
    const std::string& v = h.shown;
    Event received = delivery(k::received, 0);
    received.Method = x;
    received.Path = x;
    received.EventID = x;
    EXPECT_EQ(renderEvent(received), col("36", "[received]", v + " " + v + " (event=" + v + ")")) << h.name;
    // With true as the second argument, the target joins the event ID inside the parentheses.
    received.Target = "http://localhost:3000";
    EXPECT_EQ(renderEvent(received, true),
              col("36", "[received]", v + " " + v + " (event=" + v + ", target=http://localhost:3000)"))
        << h.name;
    Event delivered = delivery(k::delivered, 200);
    delivered.Path = x;
    EXPECT_EQ(renderEvent(delivered), col("32", "[delivered]", "POST " + v + " -> 200 (42ms)")) << h.name;
    Event failed = delivery(k::failed, 0);
    failed.Path = x;
    // The sample is embedded in a longer error message here, so escaping must reach into the
    // middle of a text and leave its harmless start alone.
    failed.Err = Error("local answer: " + x);
    EXPECT_EQ(renderEvent(failed), col("31", "[failed]", "POST " + v + " (42ms): local answer: " + v)) << h.name;
    Event connected = ev(k::connected);
    connected.Name = "box";
    connected.DaemonID = x;
    EXPECT_EQ(renderEvent(connected), col("32", "[connected]", "tunnel established as \"box\" (daemon=" + v + ")"))
        << h.name;
    Event disconnected = ev(k::disconnected);
    disconnected.Err = Error("websocket: close 1008: " + x);
    disconnected.RetryIn = 1s;
    EXPECT_EQ(renderEvent(disconnected),
              col("33", "[disconnected]", "websocket: close 1008: " + v + " -- reconnecting in 1s"))
        << h.name;
    Event serverError = ev(k::serverError);
    serverError.Path = x;
    serverError.Message = x;
    EXPECT_EQ(renderEvent(serverError), col("31", "[error]", v + ": " + v)) << h.name;
    Event error = ev(k::error);
    error.Message = "failed to parse deliver message: " + x;
    EXPECT_EQ(renderEvent(error), col("31", "[error]", "failed to parse deliver message: " + v)) << h.name;
    Event ping = ev(k::ping);
    ping.Message = x;
    EXPECT_EQ(renderEvent(ping), col("35", "[ping]", "responded to ping " + v)) << h.name;
    Event info = ev(k::info);
    info.Message = "authentication failed: " + x + " -- will retry on reconnect";
    EXPECT_EQ(renderEvent(info), "[service] authentication failed: " + v + " -- will retry on reconnect\n") << h.name;
  }
}

// Unlike the text line, JSON must give back the same bytes after parsing, while the encoded line
// itself holds no raw control byte from the set searched below.
TEST(EventJSONLine, KeepsOutsideTextExactly) {
  for (const auto& h : hostileTexts) {
    Event e = delivery(k::received, 0);
    e.Path = h.text;
    e.Message = h.text;
    // A fixed time point keeps the rendered line independent of the clock.
    std::string line = renderEventJSON(e, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(line.ends_with("\n")) << h.name;
    // The closing line feed goes first, because the search below counts any line feed as a
    // failure.
    line.pop_back();
    // The length 7 is required: the set starts with a NUL byte, so without it the string would be
    // empty, nothing could be found and the check would pass for any line.
    EXPECT_EQ(line.find_first_of(std::string("\x00\x01\x07\t\n\r\x1b", 7)), std::string::npos) << h.name;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["path"], h.text) << h.name;
    EXPECT_EQ(j["message"], h.text) << h.name;
  }
}

TEST(EventJSONLine, RedeliveredAndGivenUpCarryHowLongTheyWereHeld) {
  Event e = ev(k::redelivered);
  e.Method = "POST";
  e.Path = "/orders";
  e.StatusCode = 200;
  // JSON keeps the exact milliseconds, 47600, where the text line cuts the same duration to 47s.
  e.HeldFor = 47'600ms;
  auto j = nlohmann::json::parse(renderEventJSON(e, std::chrono::system_clock::time_point{}));
  EXPECT_EQ(j["kind"], "redelivered");
  EXPECT_EQ(j["status_code"], 200);
  EXPECT_EQ(j["held_ms"], 47600);
  EXPECT_EQ(j["transformed"], false);
  // StatusCode still holds 200, yet once an error is set the status must be left out and the error
  // given instead.
  e.Err = Error("Empty reply from server");
  j = nlohmann::json::parse(renderEventJSON(e, std::chrono::system_clock::time_point{}));
  EXPECT_FALSE(j.contains("status_code"));
  EXPECT_EQ(j["error"], "Empty reply from server");
  // HeldFor is not set on this event, so held_ms must be absent rather than written as 0.
  Event w = ev(k::waiting);
  w.Target = "http://127.0.0.1:3000";
  j = nlohmann::json::parse(renderEventJSON(w, std::chrono::system_clock::time_point{}));
  EXPECT_EQ(j["target"], "http://127.0.0.1:3000");
  EXPECT_FALSE(j.contains("held_ms"));
}

TEST(EventLine, InfoHasNoEscape) {
  Event e = ev(k::info);
  e.Message = tunnel::messages::sessionExpired;
  EXPECT_EQ(renderEvent(e).find('\x1b'), std::string::npos);
}

// Points fd 1 at a pipe whose contents a thread collects, and puts the real
// standard output back afterwards.
class StdoutCapture {
 public:
  // With `reading` false nothing is read until read() is called, as with a
  // paused terminal.
  explicit StdoutCapture(bool reading = true) {
    // Anything stdio still buffers belongs to the old output; flushed later, it would land in the
    // captured text.
    std::fflush(stdout);
    saved_ = ::dup(1);
    // The reader thread takes over fds[0] and closes it. fds[1] is closed as soon as descriptor 1
    // refers to the pipe, since a second open write end would keep the reader from ever seeing the
    // end.
    int fds[2];
#ifdef _WIN32
    // Binary mode prevents line-end translation, which would alter the bytes being compared.
    if (::_pipe(fds, 65536, _O_BINARY) != 0) std::abort();
#else
    if (::pipe(fds) != 0) std::abort();
#endif
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    if (reading) read();
    // The read descriptor is copied into the lambda because fds is local to the constructor and
    // the thread outlives it.
    reader_ = std::thread([this, r = fds[0]] {
      {
        std::unique_lock lock(m_);
        // The predicate also covers a read() that ran before this thread got here, as in the
        // default case; a bare wait would miss that notification.
        go_.wait(lock, [&] { return reading_; });
      }
      char buf[8192];
      ssize_t n;
      // Ends at 0, when the last write end is closed, or at a negative result on an error.
      while ((n = ::read(r, buf, sizeof buf)) > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(r);
    });
  }
  // Covers tests that leave early through a failed ASSERT: standard output is restored and the
  // thread joined, since destroying a joinable std::thread ends the program.
  ~StdoutCapture() { finish(); }

  // Lets the reader start; calling it again has no further effect. The flag changes under the
  // mutex so the waiting thread cannot miss it.
  void read() {
    {
      std::lock_guard lock(m_);
      reading_ = true;
    }
    go_.notify_all();
  }

  // Ends the capture and returns what was collected. Reading is enabled first, because join would
  // otherwise wait for a thread still held at the gate. A second call, such as the destructor's,
  // finds saved_ at -1 and just returns the data.
  std::string finish() {
    read();
    if (saved_ >= 0) {
      // Must come before descriptor 1 is restored, so that text buffered by stdio during the
      // capture still goes into the pipe.
      std::fflush(stdout);
      ::dup2(saved_, 1);  // drops the last write end: the reader sees the end
      ::close(saved_);
      saved_ = -1;
      // data_ has no lock of its own; joining the thread is what makes reading it here valid.
      reader_.join();
    }
    return data_;
  }

 private:
  // Copy of the real standard output; -1 once it has been put back.
  int saved_ = -1;
  std::mutex m_;
  std::condition_variable go_;
  bool reading_ = false;
  std::thread reader_;
  std::string data_;
};

TEST(CliEmitter, WritesToTheStandardOutputCurrentWhenWritten) {
  // Created before either capture and used in both, so the emitter has to write to whatever
  // descriptor 1 refers to at that moment, not to a destination remembered from its construction.
  cliEmitter emitter;
  Event e = ev(k::authRefreshed);
  std::string first, second;
  {
    StdoutCapture cap;
    emitter.Emit(e);
    emitter.Emit(ev(k::authExpired));  // nothing
    ASSERT_TRUE(emitter.flush());
    first = cap.finish();
  }
  {
    StdoutCapture cap;
    emitter.Emit(ev(k::authRefreshing));
    ASSERT_TRUE(emitter.flush());
    second = cap.finish();
  }
  EXPECT_EQ(first, renderEvent(e));
  EXPECT_EQ(second, renderEvent(ev(k::authRefreshing)));
}

TEST(CliEmitter, TextPrintedEarlierStaysFirst) {
  cliEmitter emitter;
  StdoutCapture cap;
  // The emitter must push this text out ahead of its own line. The flush in finish() would also
  // deliver it, but after the emitted line, and the comparison would fail.
  std::fputs("Connecting to wss://x\n\n", stdout);  // buffered by stdio
  emitter.Emit(ev(k::authRefreshed));
  ASSERT_TRUE(emitter.flush());
  EXPECT_EQ(cap.finish(), "Connecting to wss://x\n\n" + renderEvent(ev(k::authRefreshed)));
}

// Many threads at once, some lines far longer than a pipe's atomic write
// size: every line arrives whole.
TEST(CliEmitter, ConcurrentLinesStayWhole) {
  constexpr int threads = 8;
  constexpr int perThread = 150;
  // The burst (about 1.1 MB) is larger than the default queue; on a busy
  // machine the writer falls behind and lines are dropped, as designed (see
  // the blocked-output test). A queue that holds it all checks whole lines.
  cliEmitter emitter(cliEmitter::Options{.queueBytes = 16 << 20});
  std::map<std::string, int> want;
  // Filled completely before the threads start; afterwards thread t just reads work[t], so no lock
  // is needed.
  std::vector<std::vector<Event>> work(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i) {
      Event e = delivery(k::delivered, 200 + i);
      e.Path = "/t" + std::to_string(t) + "/" + std::to_string(i);
      // Every tenth line gets 9000 extra bytes: 15 per thread, 120 in all, about 1.08 MB. The
      // letter differs per thread, so mixed pieces are recognisable.
      if (i % 10 == 0) e.Path += std::string(9000, static_cast<char>('a' + t));
      // Thread and index are part of the path, so each of the 1200 lines is a distinct key with
      // count 1.
      ++want[renderEvent(e)];
      work[t].push_back(e);
    }
  }
  std::string out;
  {
    StdoutCapture cap;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (const auto& e : work[t]) emitter.Emit(e);
      });
    }
    // All callers must be done before the flush, so that it covers their last lines too.
    for (auto& th : pool) th.join();
    ASSERT_TRUE(emitter.flush(60s));
    out = cap.finish();
  }
  std::map<std::string, int> got;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated tail";
    // The line feed stays in the key because renderEvent's lines end with it. A torn or merged
    // line becomes a key that `want` lacks.
    ++got[out.substr(start, nl + 1 - start)];
    start = nl + 1;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "some lines were mixed or lost";
}

// Lines are written a batch at a time; each caller's lines still come out
// in the order it emitted them, however the batches fall.
TEST(CliEmitter, EachCallersLinesKeepTheirOrder) {
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  cliEmitter emitter(cliEmitter::Options{.queueBytes = 16 << 20});
  std::string out;
  {
    StdoutCapture cap;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          Event e = delivery(k::delivered, 200);
          e.Path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          emitter.Emit(e);
          if (i % 500 == 0) std::this_thread::sleep_for(2ms);  // let batches end between
        }
      });
    }
    for (auto& th : pool) th.join();
    ASSERT_TRUE(emitter.flush(60s));
    out = cap.finish();
  }
  // next[t] is the index due next from thread t. Lines of different threads may interleave in any
  // way.
  std::vector<int> next(threads, 0);
  std::size_t at = 0;
  int lines = 0;
  // Finds the space before the path. In "POST /t3/17 -> 200", at + 3 skips " /t", stoi reads 3 and
  // stops at the slash, and the number after the slash is 17.
  while ((at = out.find(" /t", at)) != std::string::npos) {
    const int t = std::stoi(out.substr(at + 3));
    const auto slash = out.find('/', at + 3);
    const int i = std::stoi(out.substr(slash + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t << "'s lines out of order";
    ++next[t];
    ++lines;
    at = slash;
  }
  // Lines missing at the end of a thread's sequence would not break the order check above; the
  // total of 8000 catches them.
  EXPECT_EQ(lines, threads * perThread);
}

// Counts each line, line feed included. It uses ADD_FAILURE because the ASSERT macros need a
// function returning void; on an unterminated tail the lines counted so far are still returned.
std::map<std::string, int> wholeLines(const std::string& out) {
  std::map<std::string, int> got;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated tail";
      break;
    }
    ++got[out.substr(start, nl + 1 - start)];
    start = nl + 1;
  }
  return got;
}

// Output that does not move (a paused terminal, a full pipe) never holds up
// the callers: lines that do not fit in the queue are counted, and the count
// is written once output moves again; every line that is written is whole.
TEST(CliEmitter, BlockedOutputDropsAndCountsLinesInsteadOfWaiting) {
  constexpr int count = 2000;
  // 2000 lines of more than 1000 bytes each make over 2 MB against a 32 KiB queue, so with the
  // output stuck most of them cannot fit.
  cliEmitter emitter(cliEmitter::Options{.queueBytes = 32 * 1024});
  std::map<std::string, int> want;
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    Event e = delivery(k::delivered, 200);
    e.Path = "/p" + std::to_string(i) + "/" + std::string(1000, 'x');
    ++want[renderEvent(e)];
    events.push_back(e);
  }
  StdoutCapture cap(false);
  // Emitting runs on its own thread so that a time limit can be put on it while the pipe is still
  // unread.
  auto emitting = std::async(std::launch::async, [&] {
    for (const auto& e : events) emitter.Emit(e);
  });
  ASSERT_EQ(emitting.wait_for(10s), std::future_status::ready) << "Emit waited for the blocked output";
  // Must follow the wait above, which has to see Emit finish without any reading, and precede the
  // flush, which needs the pipe to move.
  cap.read();
  ASSERT_TRUE(emitter.flush(30s));
  auto got = wholeLines(cap.finish());

  std::size_t written = 0, reportedDropped = 0;
  for (const auto& [line, n] : got) {
    if (line.starts_with("[console] ")) {
      EXPECT_EQ(n, 1);
      // "[console] " is 10 characters long, so the number starts at offset 10 and stoul stops at
      // the first non-digit. Rendering the notice again from that number checks the rest of its
      // wording.
      std::size_t dropped = std::stoul(line.substr(10));
      EXPECT_EQ(line, droppedLinesNotice(dropped));
      reportedDropped += dropped;
      continue;
    }
    EXPECT_TRUE(want.contains(line)) << "mixed line: " << line.substr(0, 80);
    written += static_cast<std::size_t>(n);
  }
  EXPECT_GT(reportedDropped, 0u);
  EXPECT_LT(written, static_cast<std::size_t>(count));
  // No line may disappear unreported: if 100 were written, the notices must add up to 1900.
  EXPECT_EQ(written + reportedDropped, static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace zv::cli
