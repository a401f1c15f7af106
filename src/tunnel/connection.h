#pragma once
// One tunnel connection: dial, authenticate, then serve deliveries and pings
// until the connection fails. Returns the error that ended it; its text
// begins with the step that failed, and its kind says what went wrong
// (a refused token, a time-out, ...) for the run loop to decide by.

#include <stop_token>
#include <string>

#include "base/error.h"
#include "api/credential_store.h"
#include "api/credentials.h"
#include "tunnel/events.h"
#include "tunnel/run_config.h"
#include "tunnel/tunnel_limits.h"
#include "tunnel/tunnel_workers.h"

namespace zv::tunnel {

// A daemon identity the relay assigns is stored in `creds` and saved to `store`.
Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, api::Credentials& creds,
                             api::CredentialStore& store, const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter, TunnelWorkers& workers, const TunnelLimits& limits = {});

}  // namespace zv::tunnel
