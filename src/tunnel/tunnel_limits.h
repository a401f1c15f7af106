#pragma once
// The clocks and budgets of one tunnel connection. The program uses the
// defaults; tests shorten them.

#include <chrono>
#include <cstddef>

namespace zv::tunnel {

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
  // After a stop: how long deliveries already sent to the local server may
  // take to be answered before the connection closes.
  std::chrono::milliseconds stopGrace{2000};
};

}  // namespace zv::tunnel
