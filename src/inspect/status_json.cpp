/*
 * Turns the tunnel's state and single deliveries into JSON, plus a sentence for people to read.
 * statusJSON builds on the other two status functions: stateName gives the fixed word and
 * describeTunnel the sentence. The caller passes the current time, so one snapshot and one time
 * give the same result. Values that have no meaning in the present state become null.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/time.h"
#include "inspect/status_source.h"

namespace zv::inspect {

std::string_view stateName(TunnelStatus::State state) {
  switch (state) {
    case TunnelStatus::State::connecting: return "connecting";
    case TunnelStatus::State::connected: return "connected";
    case TunnelStatus::State::reconnecting: return "reconnecting";
    case TunnelStatus::State::stopped: return "stopped";
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumeration.
    case TunnelStatus::State::noDaemon: break;
  }
  return "no daemon";
}

std::string describeTunnel(const TunnelStatus& s, std::int64_t nowMs) {
  using State = TunnelStatus::State;
  switch (s.state) {
    case State::connected:
      return fmt::format("connected as {} since {}", s.name,
                         formatRFC3339UTC(std::chrono::system_clock::time_point(std::chrono::milliseconds(s.sinceMs))));
    case State::reconnecting: {
      // Rounds up, so that the text reaches 0 only when the time has come: 1 ms left gives 1000 /
      // 1000 = 1, and 1001 ms gives 2. An overdue attempt would go negative (2500 ms late gives
      // -1), hence the floor of 0.
      const auto seconds = std::max<std::int64_t>(0, (s.retryAtMs - nowMs + 999) / 1000);
      return s.lastError.empty() ? fmt::format("reconnecting in {} s", seconds)
                                 : fmt::format("reconnecting in {} s: {}", seconds, s.lastError);
    }
    default: return std::string(stateName(s.state));
  }
}

ordered_json statusJSON(const TunnelStatus& s, std::int64_t nowMs) {
  ordered_json tunnel;
  tunnel["state"] = std::string(stateName(s.state));
  tunnel["text"] = describeTunnel(s, nowMs);
  tunnel["name"] = s.name;
  // sinceMs counts only while connected; in another state its value would be a leftover or the
  // default 0, which reads as 1970.
  tunnel["since_ms"] = s.state == TunnelStatus::State::connected ? ordered_json(s.sinceMs) : ordered_json(nullptr);
  tunnel["retry_in_ms"] = s.state == TunnelStatus::State::reconnecting
                              ? ordered_json(std::max<std::int64_t>(0, s.retryAtMs - nowMs))
                              : ordered_json(nullptr);
  tunnel["last_error"] = s.lastError;
  ordered_json j;
  j["daemon"] = s.state != TunnelStatus::State::noDaemon;
  j["tunnel"] = std::move(tunnel);
  j["in_flight"] = s.inFlight;
  // Tests whether the optional is set, not its value, so null means that no delivery has been
  // noted.
  j["last_delivery_ms"] = s.lastDeliveryMs ? ordered_json(*s.lastDeliveryMs) : ordered_json(nullptr);
  j["history_drops"] = s.historyDrops;
  j["waiting"] = s.waiting;
  j["held"] = s.held;
  return j;
}

ordered_json pendingJSON(const PendingDelivery& p) {
  ordered_json j;
  j["key"] = p.key;
  j["method"] = p.method;
  j["path"] = p.path;
  j["endpoint"] = p.endpoint;
  j["target"] = p.target;
  j["received_ms"] = p.receivedMs;
  return j;
}

ordered_json settledJSON(const SettledDelivery& s) {
  ordered_json j;
  j["key"] = s.key;
  j["delivery_id"] = s.deliveryId;
  j["status"] = s.status;
  j["duration_ms"] = s.durationMs;
  j["error"] = s.error;
  return j;
}

}  // namespace zv::inspect
