#pragma once
// The tunnel daemon's entry: keeps a tunnel connection up until the stop
// signal fires, refreshing the token when the server rejects it and backing
// off exponentially after other failures (from the start again once a
// connection has stayed up for a while).

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "api/credential_store.h"
#include "api/credentials.h"
#include "tunnel/delivery_observer.h"
#include "tunnel/events.h"
#include "tunnel/run_config.h"
#include "tunnel/tunnel_workers.h"

namespace zv::tunnel {

// Every delivery and ping of the run has ended when it returns: nothing
// reports to `emitter` or `observer` afterwards. `observer` hears of each
// delivery and of every change of the tunnel's state, the last one
// `stopped`. Changes of `creds` (a refresh, a new daemon identity) are
// saved to `store`, which a service-mode run also reloads from.
Result<void> Run(std::stop_token stop, const Config& cfg, api::Credentials& creds, api::CredentialStore& store,
                 Emitter& emitter, DeliveryObserver& observer = ignoredDeliveries());

// The delay before attempt n (1 for the first failure): 1s, 2s, 4s ... 60s.
std::chrono::seconds backoff(int attempt);
// True when the error, or one it wraps, is the server refusing the token.
bool isAuthError(const Error* err);
// Makes sure the access token is valid for more than 30 more seconds.
Result<void> ensureFreshToken(api::Credentials& creds, api::CredentialStore& store);
// Trades the refresh token for a new access token, unconditionally.
Result<void> refreshAccessToken(api::Credentials& creds, api::CredentialStore& store);
// Waits for `d`; true when the stop signal fired first.
bool sleepCtx(std::stop_token stop, std::chrono::nanoseconds d);

// What Run calls out to; replaced in tests.
struct RunHooks {
  std::function<Result<void>(std::stop_token, const std::string& tunnelURL, api::Credentials&, const std::string& target,
                             const std::string& name, const Config&, Emitter&, TunnelWorkers&)>
      connect;
  // The token check before the first pass.
  std::function<Result<void>(api::Credentials&)> refresh;
  // The refresh after the server rejected the token, whatever its expiry says.
  std::function<Result<void>(api::Credentials&)> forceRefresh;
  // The back-off's wait; empty: the run's tunnel loop is driven meanwhile.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep;
  std::function<Result<api::Credentials>()> reload;
  std::function<std::string()> hostName;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // A connection that stays up this long after authenticating has worked:
  // its loss starts the back-off again from the first delay.
  std::chrono::nanoseconds stableConnection = std::chrono::seconds(60);
};
// The real collaborators, keeping the login in `store`.
RunHooks defaultRunHooks(api::CredentialStore& store);
Result<void> runWith(std::stop_token stop, const Config& cfg, api::Credentials& creds, Emitter& emitter,
                     const RunHooks& hooks, DeliveryObserver& observer = ignoredDeliveries());

}  // namespace zv::tunnel
