/*
 * Drives runWith through its hooks, so the reconnect loop runs with scripted connections,
 * refreshes, waits and clock. A Script hands one outcome to each connection attempt, and the
 * attempt that finds none left raises the stop signal, which ends the run with success unless an
 * error ended it earlier. Script records the waits and tokens, while RecordingEmitter and
 * StateJournal record events and observer states; the tests compare these once runWith has
 * returned. Backoff, isAuthError and ensureFreshToken are also checked directly, and the last
 * back-off test leaves the waiting to the run itself.
 */
#include "tunnel/run.h"

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

namespace zv::tunnel {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of each event in order of arrival. The lock covers Emit alone: `events` and kinds()
// are read without it, so look at them after runWith has returned.
class RecordingEmitter : public Emitter {
 public:
  void Emit(const Event& e) override {
    std::lock_guard lock(m_);
    events.push_back(e);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }
  std::vector<Event> events;

 private:
  std::mutex m_;
};

// How one scripted connection ends: with an error of this text ("" for
// none), refused authentication only when made by refused().
struct Ending {
  // The Error gets its default kind here, so a text such as "read: auth_failed" still scripts an
  // ordinary lost connection, not a refusal.
  Ending(const char* text) : error(text) {}  // implicit: most scripts read best as plain texts
  explicit Ending(Error e) : error(std::move(e)) {}
  Error error;
};
// Sets the kind that isAuthError looks for; the text has no influence on whether the run refreshes
// the token.
Ending refused(const char* text) { return Ending(Error(text, Error::Kind::AuthRefused)); }

// Scripted collaborators: each connection attempt takes the next outcome;
// when the script runs out, the stop signal is raised.
struct Script {
  // Taken from the front, one per attempt. N entries give N+1 attempts, because the one that finds
  // the queue empty raises the stop. An entry with an empty text makes connect return success.
  std::deque<Ending> connectErrors;
  // How each connection went before it ended; an attempt without an entry
  // never got past authentication and took no time.
  struct Session {
    // When set, connect emits a `connected` event, which is how the run learns that authentication
    // succeeded.
    bool authenticated = false;
    // How far connect moves the fake clock, so a connection can be "up" for an hour without the
    // test waiting.
    std::chrono::seconds lasted{0};
  };
  // Runs parallel to connectErrors: entry i belongs to attempt i, so attempts before the
  // interesting one need a `{}` placeholder.
  std::deque<Session> sessions;
  // Moves in the connect hook and nowhere else. Recorded sleeps don't advance it, so the uptime
  // the run measures is exactly the session's `lasted`.
  std::chrono::steady_clock::time_point clock{};
  // Taken from a default RunHooks, so a test that doesn't set it runs with the threshold the hooks
  // come with.
  std::chrono::nanoseconds stableConnection = RunHooks{}.stableConnection;
  // Shared by the start-up check and by refreshes after a refusal, in call order; once empty,
  // refreshes succeed. {true, false} therefore passes start-up and fails the first refresh after a
  // rejection.
  std::deque<bool> refreshOutcomes;
  std::vector<std::chrono::nanoseconds> sleeps;
  // The access token seen by each attempt, including the final one that raises the stop, so it is
  // one longer than connectErrors when the script runs out.
  std::vector<std::string> tokensUsed;
  int connects = 0;
  // What reload returns; while unset, reload fails with NotExist, as for a missing credentials
  // file.
  std::optional<api::Credentials> onDisk;
  std::stop_source stop;

  // The hooks capture `this`, so the Script must stay in place until runWith returns.
  RunHooks hooks() {
    RunHooks h;
    h.connect = [this](std::stop_token, const std::string&, api::Credentials& c, const std::string&, const std::string&,
                       const Config&, Emitter& emitter, TunnelWorkers&) -> Result<void> {
      ++connects;
      tokensUsed.push_back(c.AccessToken);
      if (!sessions.empty()) {
        // The event goes out before the clock moves, so that the session's time counts from
        // authentication onwards.
        if (sessions.front().authenticated) {
          Event connected;
          connected.Kind = kinds::connected;
          emitter.Emit(connected);
        }
        clock += sessions.front().lasted;
        sessions.pop_front();
      }
      // The stop is raised before the error is returned, so the run sees it when it handles the
      // loss and ends without another event or back-off.
      if (connectErrors.empty()) {
        stop.request_stop();
        return fail("read: stopped");
      }
      auto e = connectErrors.front().error;
      connectErrors.pop_front();
      if (e.message().empty()) return {};
      return fail(e);
    };
    h.refresh = [this](api::Credentials& c) -> Result<void> {
      bool ok = refreshOutcomes.empty() ? true : refreshOutcomes.front();
      if (!refreshOutcomes.empty()) refreshOutcomes.pop_front();
      if (!ok) return fail("refresh failed: API error (401): nope");
      // Each successful refresh appends one "+", so a token shows how often it was refreshed:
      // "tok++" is the start-up refresh and one more. A failed refresh leaves the token as it was.
      c.AccessToken += "+";
      return {};
    };
    // A copy of the same function, but through `this` both take from the one refreshOutcomes
    // queue.
    h.forceRefresh = h.refresh;
    h.sleep = [this](std::stop_token, std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      // False lets the run go on to its next attempt; the wait is recorded and takes no real time.
      return false;
    };
    h.reload = [this]() -> Result<api::Credentials> {
      if (onDisk) return *onDisk;
      return fail(Error("open x: no such file or directory", Error::Kind::NotExist));
    };
    h.hostName = [] { return std::string("host-1"); };
    h.now = [this] { return clock; };
    h.stableConnection = stableConnection;
    return h;
  }
};

// Interactive unless `service` is set. With a scripted connect hook the server address is parsed
// but not dialled.
Config config(bool service = false) {
  Config c;
  c.ServerURL = "http://127.0.0.1:1";
  c.Host = "localhost";
  c.Port = 8080;
  c.ServiceMode = service;
  return c;
}

// The delay is 2^(n-1) seconds, capped at 60: attempt 6 gives 32, attempt 7 would give 64 and gets
// 60. The huge attempt numbers check that the doubling doesn't overflow before the cap applies.
TEST(Backoff, DoublesUpToAMinute) {
  std::vector<long> got;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 100, 100000}) got.push_back(backoff(n).count());
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

// The wrapped error shows that the kind survives Error::wrap, the lookalike that refusal wording
// alone doesn't count, and a null pointer means no error.
TEST(IsAuthError, DecidesByTheKindNotTheText) {
  Error rejected("auth rejected: bad_token - expired", Error::Kind::AuthRefused);
  Error wrapped = Error::wrap("read", Error("websocket: close 1008 (policy violation): auth_failed",
                                            Error::Kind::AuthRefused));
  Error lookalike("read: auth rejected: auth_failed");
  Error other("websocket dial: connection refused");
  EXPECT_TRUE(isAuthError(&rejected));
  EXPECT_TRUE(isAuthError(&wrapped));
  EXPECT_FALSE(isAuthError(&lookalike));
  EXPECT_FALSE(isAuthError(&other));
  EXPECT_FALSE(isAuthError(nullptr));
}

TEST(EnsureFreshToken, RefreshesOnlyWithin30Seconds) {
  // Formats a UTC time relative to now in the form the credentials store their expiry.
  auto at = [](std::chrono::seconds fromNow) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + fromNow);
    return fmt::format("{:%FT%TZ}", fmt::gmtime(t));
  };
  // The server address refuses connections, so any refresh attempt fails.
  api::Credentials fresh{"a", "r", at(35s), "t", "http://127.0.0.1:1", ""};
  api::MemoryCredentialStore login;
  EXPECT_TRUE(ensureFreshToken(fresh, login));
  // A missing, unreadable or past expiry counts as due for refresh, just like one 29 seconds away.
  // The failed attempt must leave the old access token in place.
  for (std::string expiry : {at(29s), std::string(""), std::string("soon"), at(-10s)}) {
    api::Credentials c{"a", "r", expiry, "t", "http://127.0.0.1:1", ""};
    EXPECT_FALSE(ensureFreshToken(c, login)) << expiry;
    EXPECT_EQ(c.AccessToken, "a");
  }
}

// Copies each state as it is announced, so that later changes to the tunnel's state can't alter
// the record. Like the emitter, it is read once the run is over.
class StateJournal : public DeliveryObserver {
 public:
  void tunnelStateChanged(const TunnelState& s) override {
    std::lock_guard lock(m_);
    states.push_back(s);
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : states) out.emplace_back(phaseName(s.phase));
    return out;
  }
  std::vector<TunnelState> states;

 private:
  std::mutex m_;
};

// The observer follows the tunnel: each pass connects, a `connected` event
// names the daemon, a lost connection waits its back-off, and the run's end
// is the last state it hears of.
TEST(Run, TellsTheObserverEachStateOfTheTunnel) {
  Script s;
  // The first connection authenticates but lasts 5s, short of the stable threshold, so the failure
  // count carries on and the waits are 1s and then 2s. The third attempt finds the script empty
  // and stops.
  s.sessions = {{true, 5s}, {false, 0s}};
  s.connectErrors = {"read: lost", "websocket dial: refused"};
  RecordingEmitter em;
  StateJournal observer;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  EXPECT_TRUE(runWith(s.stop.get_token(), config(), creds, em, s.hooks(), observer));
  EXPECT_EQ(observer.phases(), (std::vector<std::string>{"connecting", "connected", "reconnecting", "connecting",
                                                         "reconnecting", "connecting", "stopped"}));
  EXPECT_EQ(observer.states[2].lastError, "read: lost");
  EXPECT_EQ(observer.states[2].retryIn, 1s);
  EXPECT_EQ(observer.states[4].retryIn, 2s);
  EXPECT_GT(observer.states[1].since.time_since_epoch().count(), 0);

  // A run that cannot start still ends as stopped.
  StateJournal early;
  Config broken = config();
  // The port isn't a number, so parsing fails before any connection. The stop signal is still
  // raised from the first run, yet the result is the parse error.
  broken.ServerURL = "http://h:port";
  EXPECT_FALSE(runWith(s.stop.get_token(), broken, creds, em, s.hooks(), early));
  EXPECT_EQ(early.phases(), (std::vector<std::string>{"stopped"}));
}

TEST(Run, BacksOffWhileConnectionsFail) {
  Script s;
  // Eight failures give eight waits and eight events; the ninth attempt raises the stop and adds
  // neither.
  s.connectErrors = {"read: a", "read: b", "read: c", "read: d", "read: e", "read: f", "read: g", "read: h"};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  EXPECT_TRUE(runWith(s.stop.get_token(), config(), creds, em, s.hooks()));
  std::vector<std::chrono::nanoseconds> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(s.sleeps, want);
  ASSERT_EQ(em.events.size(), 8u);
  EXPECT_EQ(em.events[0].Kind, kinds::disconnected);
  EXPECT_EQ(em.events[0].Err->message(), "read: a");
  EXPECT_EQ(em.events[7].RetryIn, 60s);
}

// Three failures bring the waits to 1s, 2s and 4s, so the wait after the fourth connection tells
// the two outcomes apart: 1s if the count was reset, 8s if not. Uptime equal to the threshold
// already counts as stable, and a connection that never authenticated doesn't count however long
// it lasted.
TEST(Run, OnlyAConnectionThatStayedUpStartsTheBackOffAgain) {
  using Session = Script::Session;
  api::MemoryCredentialStore login;
  EXPECT_EQ(defaultRunHooks(login).stableConnection, 60s);
  struct Case {
    std::chrono::nanoseconds stableAfter;
    Session last;
    std::chrono::nanoseconds wantWait;
  } cases[] = {
      {60s, {true, 60s}, 1s},
      {60s, {true, 59s}, 8s},
      {60s, {false, 3600s}, 8s},  // up for an hour but never authenticated
      {5s, {true, 5s}, 1s},
      {5s, {true, 4s}, 8s},
  };
  for (const auto& c : cases) {
    Script s;
    s.stableConnection = c.stableAfter;
    s.connectErrors = {"read: a", "read: b", "read: c", "read: lost"};
    s.sessions = {{}, {}, {}, c.last};
    RecordingEmitter em;
    api::Credentials creds{"tok", "r", "", "", "", ""};
    EXPECT_TRUE(runWith(s.stop.get_token(), config(), creds, em, s.hooks()));
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, c.wantWait}))
        << "threshold " << c.stableAfter.count() << " up " << c.last.lasted.count();
  }

  // After a reset the delays grow again from the first one.
  Script s;
  s.connectErrors = {"read: a", "read: b", "read: lost", "read: c", "read: d"};
  // The third connection stays up 120s and resets the count, giving 1s; the fourth authenticates
  // but lasts 1s, so the delays grow on to 2s and 4s.
  s.sessions = {{}, {}, {true, 120s}, {true, 1s}, {}};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  EXPECT_TRUE(runWith(s.stop.get_token(), config(), creds, em, s.hooks()));
  EXPECT_EQ(s.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 1s, 2s, 4s}));
  EXPECT_EQ(em.kinds(), (std::vector<std::string>{"disconnected", "disconnected", "connected", "disconnected",
                                                  "connected", "disconnected", "disconnected"}));
  EXPECT_EQ(em.events[3].Err->message(), "read: lost");
  EXPECT_EQ(em.events[3].RetryIn, 1s);
}

// A refusal is answered by a refresh and a new attempt without a wait. It doesn't count towards
// the back-off either: the lost connection after it waits 1s, not 2s. The refreshed token also
// ends up in the caller's credentials.
TEST(Run, RejectedAuthRefreshesAndReconnectsAtOnce) {
  Script s;
  s.connectErrors = {refused("auth rejected: invalid_token - expired"), "read: x"};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  EXPECT_TRUE(runWith(s.stop.get_token(), config(), creds, em, s.hooks()));
  // Start-up check, then the refresh after the rejection.
  EXPECT_EQ(s.tokensUsed, (std::vector<std::string>{"tok+", "tok++", "tok++"}));
  EXPECT_EQ(em.kinds(), (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "disconnected"}));
  EXPECT_EQ(s.sleeps, (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(creds.AccessToken, "tok++");
}

// The lost connection between the two refusals never authenticated, so it doesn't earn another
// refresh: the second refusal ends the run with auth_expired.
TEST(Run, InteractiveEndsOnSecondRejection) {
  Script s;
  s.connectErrors = {refused("auth rejected: a - b"), "read: lost", refused("read: auth_failed")};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  auto r = runWith(s.stop.get_token(), config(), creds, em, s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "authentication failed after token refresh.\nRun 'zendrova login' to re-authenticate.");
  EXPECT_EQ(em.kinds(),
            (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "disconnected", "auth_expired"}));
}

TEST(Run, InteractiveFailedRefreshEndsTheRun) {
  Script s;
  s.connectErrors = {refused("auth rejected: a - b")};
  // The first outcome serves the start-up check, the second the refresh after the refusal.
  s.refreshOutcomes = {true, false};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  auto r = runWith(s.stop.get_token(), config(), creds, em, s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "session expired: refresh failed: API error (401): nope\nRun 'zendrova login' to re-authenticate.");
  EXPECT_EQ(em.kinds(), (std::vector<std::string>{"auth_refreshing", "auth_expired"}));
}

TEST(Run, StartupTokenCheckFailure) {
  Script s;
  s.refreshOutcomes = {false};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  auto r = runWith(s.stop.get_token(), config(), creds, em, s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "authentication failed: refresh failed: API error (401): nope\nRun 'zendrova login' to re-authenticate.");
  // An interactive run gives up before it connects and reports through its result, not through an
  // event.
  EXPECT_EQ(s.connects, 0);
  EXPECT_TRUE(em.events.empty());

  // In service mode the same failure becomes a message, and the run connects anyway with the token
  // it has.
  Script service;
  service.refreshOutcomes = {false};
  RecordingEmitter serviceEm;
  EXPECT_TRUE(runWith(service.stop.get_token(), config(true), creds, serviceEm, service.hooks()));
  EXPECT_EQ(service.connects, 1);
  ASSERT_FALSE(serviceEm.events.empty());
  EXPECT_EQ(serviceEm.events[0].Message,
            "authentication failed: refresh failed: API error (401): nope -- will retry on reconnect");
}

TEST(Run, ServiceModeWaitsAndReloadsCredentials) {
  Script s;
  s.connectErrors = {refused("auth rejected: a - b"), refused("auth rejected: a - b"),
                     refused("auth rejected: c - d")};
  // Start-up and the first refusal refresh successfully. The second refusal comes right after a
  // refresh, so the run waits 60s and reloads from disk. That wait allows a new refresh, so the
  // third refusal tries one, which fails and leads to the second 60s wait.
  s.refreshOutcomes = {true, true, false};
  s.onDisk = api::Credentials{"from-disk", "r2", "", "", "", ""};
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  EXPECT_TRUE(runWith(s.stop.get_token(), config(true), creds, em, s.hooks()));
  EXPECT_EQ(em.kinds(), (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "info", "auth_refreshing",
                                                  "info"}));
  EXPECT_EQ(em.events[2].Message, "authentication failed after refresh, retrying in 60s...");
  EXPECT_EQ(em.events[4].Message, "session expired, retrying in 60s...");
  EXPECT_EQ(s.sleeps, (std::vector<std::chrono::nanoseconds>{60s, 60s}));
  // After the first wait the reloaded record is used.
  EXPECT_EQ(s.tokensUsed, (std::vector<std::string>{"tok+", "tok++", "from-disk", "from-disk"}));
}

TEST(Run, StopDuringWaitEndsQuietly) {
  std::stop_source stop;
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  RunHooks h;
  h.connect = [](std::stop_token, const std::string&, api::Credentials&, const std::string&, const std::string&,
                 const Config&, Emitter&, TunnelWorkers&) -> Result<void> { return fail("read: x"); };
  h.refresh = [](api::Credentials&) -> Result<void> { return {}; };
  h.forceRefresh = h.refresh;
  // Raises the stop first and then calls the real sleepCtx, which thus gets a token that is
  // already stopped. The run must return success although its last connection failed.
  h.sleep = [&](std::stop_token t, std::chrono::nanoseconds d) {
    stop.request_stop();
    return sleepCtx(t, d);
  };
  h.reload = api::LoadCredentials;
  h.hostName = [] { return std::string(); };
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runWith(stop.get_token(), config(), creds, em, h));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The back-off drives the tunnel loop: what runs there (a delivery's local
// request that outlived its connection) goes on meanwhile, on the run's
// thread, and the stop signal ends the wait at once.
TEST(Run, TheBackOffDrivesTheTunnelLoop) {
  std::stop_source stop;
  RecordingEmitter em;
  api::Credentials creds{"tok", "r", "", "", "", ""};
  const auto runThread = std::this_thread::get_id();
  std::optional<std::thread::id> ranOn;
  int connects = 0;
  // No sleep hook is set, so the run does its own waiting, which is what this test is about.
  RunHooks h;
  h.connect = [&](std::stop_token, const std::string&, api::Credentials&, const std::string&, const std::string&,
                  const Config&, Emitter&, TunnelWorkers& workers) -> Result<void> {
    ++connects;
    // Held by its own wait: it goes with the loop at the latest.
    auto timer = std::make_shared<boost::asio::steady_timer>(workers.loop(), 100ms);
    // The handler holds a copy of the timer; without it the timer would be destroyed when connect
    // returns, which cancels the wait. The references are to locals of the test, which outlive the
    // run.
    timer->async_wait([&, timer](const boost::system::error_code& ec) {
      // A cancelled wait must not raise the stop or record a thread.
      if (ec) return;
      ranOn = std::this_thread::get_id();
      stop.request_stop();
    });
    return fail("read: x");
  };
  h.refresh = [](api::Credentials&) -> Result<void> { return {}; };
  h.forceRefresh = h.refresh;
  h.reload = api::LoadCredentials;
  h.hostName = [] { return std::string(); };
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runWith(stop.get_token(), config(), creds, em, h));
  // Within the first back-off (a second), ended by the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  // The stop came during the wait, so no second attempt followed.
  EXPECT_EQ(connects, 1);
  ASSERT_TRUE(ranOn.has_value());
  EXPECT_EQ(*ranOn, runThread);
}

TEST(Run, UnparsableServerURL) {
  Script s;
  RecordingEmitter em;
  api::Credentials creds;
  Config c = config();
  c.ServerURL = "http://h:port";
  auto r = runWith(s.stop.get_token(), c, creds, em, s.hooks());
  ASSERT_FALSE(r);
  // Checks just the prefix, because the rest is the URL parser's own wording.
  EXPECT_TRUE(r.error().message().starts_with("parse server URL: ")) << r.error().message();
}

}  // namespace
}  // namespace zv::tunnel
