#pragma once
// One tunnel connection: dial, authenticate, then serve deliveries and pings
// until the connection fails. Returns the error that ended it; its text
// begins with the step that failed (the run loop classifies by it).

#include <stop_token>
#include <string>

#include "base/error.h"
#include "daemon/credentials.h"
#include "daemon/events.h"
#include "daemon/run_config.h"

namespace zv::daemon {

Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, Credentials& creds,
                             const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter);

}  // namespace zv::daemon
