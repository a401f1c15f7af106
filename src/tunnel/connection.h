#pragma once
// One tunnel connection: dial, authenticate, then serve deliveries and pings
// until the connection fails. Returns the error that ended it; its text
// begins with the step that failed (the run loop classifies by it).

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "api/credentials.h"
#include "tunnel/events.h"
#include "tunnel/run_config.h"
#include "tunnel/tunnel_workers.h"

namespace zv::tunnel {

// The connection's clocks and budgets. The program uses the defaults; tests
// shorten them.
struct TunnelLimits {
  std::chrono::milliseconds dial{45000};       // name lookup, TCP, TLS and upgrade together
  std::chrono::milliseconds authReply{10000};  // for the reply to "auth"
  std::chrono::milliseconds idle{70000};       // without any message or pong
  std::chrono::milliseconds heartbeat{30000};  // period of the heartbeat
  std::chrono::milliseconds pingWrite{10000};  // for the heartbeat's ping frame
  // For each message written; a write that does not end in time closes the
  // connection, as a frame cannot be taken back half-way.
  std::chrono::milliseconds messageWrite{30000};
  // Answers waiting to be written, at most: beyond it no new deliveries
  // are read until the relay takes some.
  std::size_t outboxBytes = std::size_t{8} << 20;
};

Result<void> connectAndServe(std::stop_token stop, const std::string& tunnelURL, api::Credentials& creds,
                             const std::string& localTarget, const std::string& daemonName, const Config& cfg,
                             Emitter& emitter, TunnelWorkers& workers, const TunnelLimits& limits = {});

}  // namespace zv::tunnel
