#include "tunnel/run.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/time.h"
#include "api/client.h"
#include "api/server_url.h"
#include "tunnel/connection.h"
#include "tunnel/ws_url.h"

namespace zv::tunnel {

namespace {

constexpr auto kCredentialsWait = std::chrono::seconds(60);
constexpr const char* kLoginHint = "\nRun 'zendrova login' to re-authenticate.";

Event eventOf(const EventKind& kind, std::string message = "") {
  Event e;
  e.Kind = kind;
  e.Message = std::move(message);
  return e;
}

TunnelState stateOf(TunnelState::Phase phase) {
  TunnelState s;
  s.phase = phase;
  s.since = std::chrono::system_clock::now();
  return s;
}

// Passes every event on and notes when the current connection passed
// authentication (its `connected` event), so the run loop can tell a
// connection that worked from one dropped at once; the observer hears of
// it as the tunnel's new state.
class AuthenticationWatch : public Emitter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  AuthenticationWatch(Emitter& inner, DeliveryObserver& observer, const Clock& now)
      : inner_(inner), observer_(observer), now_(now) {}

  void Emit(const Event& e) override {
    if (e.Kind == kinds::connected) {
      authenticatedAt_.store(now_().time_since_epoch().count());
      TunnelState s = stateOf(TunnelState::Phase::connected);
      s.name = e.Name;
      s.daemonID = e.DaemonID;
      observer_.tunnelStateChanged(s);
    }
    inner_.Emit(e);
  }
  void forget() { authenticatedAt_.store(kNever); }
  bool upForAtLeast(std::chrono::nanoseconds d) const {
    auto at = authenticatedAt_.load();
    if (at == kNever) return false;
    auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
    return now_() - since >= d;
  }

 private:
  static constexpr std::chrono::steady_clock::rep kNever = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  Emitter& inner_;
  DeliveryObserver& observer_;
  const Clock& now_;
  std::atomic<std::chrono::steady_clock::rep> authenticatedAt_{kNever};
};

}  // namespace

std::chrono::seconds backoff(int attempt) {
  if (attempt < 1) attempt = 1;
  // The delay doubles from 1 s up to 32 s at attempt 6 (1 << 5); from attempt 7 on it stays at 60
  // s, which also keeps the shift small.
  if (attempt > 6) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << (attempt - 1));
}

bool isAuthError(const Error* err) { return err != nullptr && err->is(Error::Kind::AuthRefused); }

Result<void> ensureFreshToken(api::Credentials& creds, api::CredentialStore& store) {
  if (!creds.ExpiresAt.empty()) {
    if (auto expiry = parseRFC3339(creds.ExpiresAt);
        expiry && *expiry - std::chrono::system_clock::now() > std::chrono::seconds(30)) {
      return {};
    }
  }
  return refreshAccessToken(creds, store);
}

Result<void> refreshAccessToken(api::Credentials& creds, api::CredentialStore& store) {
  auto client = api::NewAPIClient(&creds, store);
  if (!client) return fail(client.error());
  return client->RefreshToken();
}

bool sleepCtx(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so wait_for itself yields false whether it ended by timeout or by
  // stop; the second operand is what reports the stop.
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

RunHooks defaultRunHooks(api::CredentialStore& store) {
  RunHooks h;
  h.connect = [&store](std::stop_token stop, const std::string& tunnelURL, api::Credentials& creds,
                       const std::string& target, const std::string& name, const Config& cfg, Emitter& emitter,
                       TunnelWorkers& workers) {
    return connectAndServe(stop, tunnelURL, creds, store, target, name, cfg, emitter, workers);
  };
  h.refresh = [&store](api::Credentials& creds) { return ensureFreshToken(creds, store); };
  h.forceRefresh = [&store](api::Credentials& creds) { return refreshAccessToken(creds, store); };
  // Left empty: the back-off drives the tunnel loop, so that local
  // requests running on it go on while the run waits.
  h.reload = [&store] { return store.load(); };
  h.hostName = platform::hostName;
  return h;
}

Result<void> Run(std::stop_token stop, const Config& cfg, api::Credentials& creds, api::CredentialStore& store,
                 Emitter& emitter, DeliveryObserver& observer) {
  return runWith(stop, cfg, creds, emitter, defaultRunHooks(store), observer);
}

namespace {

// Tells the observer that the run has ended, on every way out.
class StoppedOnExit {
 public:
  explicit StoppedOnExit(DeliveryObserver& observer) : observer_(observer) {}
  ~StoppedOnExit() { observer_.tunnelStateChanged(stateOf(TunnelState::Phase::stopped)); }
  StoppedOnExit(const StoppedOnExit&) = delete;
  StoppedOnExit& operator=(const StoppedOnExit&) = delete;

 private:
  DeliveryObserver& observer_;
};

}  // namespace

Result<void> runWith(std::stop_token stop, const Config& cfg, api::Credentials& callerCreds, Emitter& emitter,
                     const RunHooks& hooks, DeliveryObserver& observer) {
  StoppedOnExit stoppedOnExit(observer);
  const std::string name = cfg.Name.empty() ? hooks.hostName() : cfg.Name;
  const std::string serverURL = api::serverURLOr(cfg.ServerURL.empty() ? callerCreds.ServerURL : cfg.ServerURL);
  auto tunnelURL = buildWSURL(serverURL, cfg.Endpoints);
  if (!tunnelURL) return fail(tunnelURL.error());
  const std::string target = cfg.ForwardTo.empty() ? fmt::format("http://{}:{}", cfg.Host, cfg.Port) : cfg.ForwardTo;

  // In service mode a reload may replace the record; until then the
  // caller's own record is the one every pass uses and updates.
  api::Credentials reloaded;
  api::Credentials* creds = &callerCreds;

  if (auto fresh = hooks.refresh(*creds); !fresh) {
    if (!cfg.ServiceMode) return fail(Error::wrap("authentication failed", fresh.error()).message() + kLoginHint);
    emitter.Emit(eventOf(kinds::info, messages::authFailedWillRetry(fresh.error())));
  }

  // Declared before the workers: deliveries still running report through it.
  AuthenticationWatch watch(emitter, observer, hooks.now);
  // Deliveries outlive their connection, not the run.
  forward::LocalForwarder::Options forwarding;
  forwarding.extraHeaders = cfg.ExtraHeaders;
  forwarding.extraCAs = cfg.ExtraCAs;
  forwarding.insecureTLS = cfg.InsecureLocalTLS;
  forwarding.maxInFlight = cfg.MaxInFlight;
  TunnelWorkers workers(forwarding, observer);
  // Deliveries waiting for their local server report through the workers'
  // observer: they are answered and kept before the workers go.
  struct EndWaiting {
    ServerWait* wait;
    ~EndWaiting() {
      if (wait != nullptr) wait->runEnded();
    }
  } endWaiting{cfg.WaitForServer.get()};
  // Waits never hold up what runs on the tunnel loop.
  auto sleep = [&hooks, &workers](std::stop_token s, std::chrono::nanoseconds d) {
    return hooks.sleep ? hooks.sleep(s, d) : workers.runLoopFor(s, d);
  };
  int attempt = 0;
  bool refreshed = false;
  for (;;) {
    if (stop.stop_requested()) return {};
    watch.forget();
    observer.tunnelStateChanged(stateOf(TunnelState::Phase::connecting));
    auto result = hooks.connect(stop, *tunnelURL, *creds, target, name, cfg, watch, workers);
    if (stop.stop_requested() || result) return {};
    const Error& err = result.error();
    // Only a connection that worked for a while resets the count: a relay
    // that accepts and drops at once is still backed off.
    if (watch.upForAtLeast(hooks.stableConnection)) attempt = 0;

    if (isAuthError(&err)) {
      bool waitForCredentials = false;
      if (refreshed) {
        if (!cfg.ServiceMode) {
          emitter.Emit(eventOf(kinds::authExpired));
          return fail(std::string("authentication failed after token refresh.") + kLoginHint);
        }
        emitter.Emit(eventOf(kinds::info, messages::authFailedAfterRefresh));
        waitForCredentials = true;
      } else {
        emitter.Emit(eventOf(kinds::authRefreshing));
        // The server has just refused this token, so its stored expiry
        // proves nothing: always trade the refresh token.
        if (auto r = hooks.forceRefresh(*creds); r) {
          emitter.Emit(eventOf(kinds::authRefreshed));
          refreshed = true;
          attempt = 0;
          continue;
        } else if (!cfg.ServiceMode) {
          emitter.Emit(eventOf(kinds::authExpired));
          return fail(Error::wrap("session expired", r.error()).message() + kLoginHint);
        }
        emitter.Emit(eventOf(kinds::info, messages::sessionExpired));
        waitForCredentials = true;
      }
      if (waitForCredentials) {
        if (sleep(stop, kCredentialsWait)) return {};
        if (auto loaded = hooks.reload()) {
          reloaded = std::move(*loaded);
          creds = &reloaded;
        }
        refreshed = false;
        attempt = 0;
        continue;
      }
    }

    ++attempt;
    auto delay = backoff(attempt);
    Event e = eventOf(kinds::disconnected);
    e.Err = err;
    e.RetryIn = delay;
    TunnelState waiting = stateOf(TunnelState::Phase::reconnecting);
    waiting.retryIn = delay;
    waiting.lastError = err.message();
    observer.tunnelStateChanged(waiting);
    emitter.Emit(e);
    if (sleep(stop, delay)) return {};
  }
}

}  // namespace zv::tunnel
