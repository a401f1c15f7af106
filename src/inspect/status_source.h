#pragma once
// What the page asks of the running daemon besides its history: the
// tunnel's state and the deliveries in flight. `listen` feeds a LiveStatus
// from the tunnel's events; `zendrova inspect` alone has none and the page
// then says "no daemon".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "inspect/delivery_source.h"

namespace zv::inspect {

struct TunnelStatus {
  enum class State { connecting, connected, reconnecting, stopped, noDaemon };
  State state = State::noDaemon;
  std::string name;              // connected: the daemon's name
  std::int64_t sinceMs = 0;      // connected: since when (Unix milliseconds)
  std::int64_t retryAtMs = 0;    // reconnecting: when the next attempt starts
  std::string lastError;         // reconnecting: why the last connection ended
  std::int64_t inFlight = 0;
  std::optional<std::int64_t> lastDeliveryMs;
  std::uint64_t historyDrops = 0;
  // With --wait-for-server: deliveries waiting for their local server (in
  // flight, their answer not sent yet), and those kept after it was.
  std::int64_t waiting = 0;
  std::int64_t held = 0;
};

// A delivery received and not yet answered by the local server.
struct PendingDelivery {
  std::uint64_t key = 0;  // this run's number for it
  std::string method;
  std::string path;
  std::string endpoint;
  std::string target;
  std::int64_t receivedMs = 0;
};

// Its end: the answer's status (0: none) and the relay's delivery ID, which
// names the history row that follows.
struct SettledDelivery {
  std::uint64_t key = 0;
  std::string deliveryId;
  int status = 0;
  double durationMs = 0;
  std::string error;
};

using PendingChange = std::variant<PendingDelivery, SettledDelivery>;

class StatusSource {
 public:
  using PendingListener = std::function<void(const PendingChange&)>;

  virtual ~StatusSource() = default;
  virtual TunnelStatus status() const = 0;
  // The deliveries in flight now, oldest first.
  virtual std::vector<PendingDelivery> pending() const = 0;
  // `listener` runs, on any thread, for every delivery received or settled
  // from now on, until the subscription is destroyed.
  virtual std::unique_ptr<Subscription> watchPending(PendingListener listener) = 0;
};

// "connected as NAME since T", "reconnecting in N s: ERROR", ...
std::string describeTunnel(const TunnelStatus& status, std::int64_t nowMs);
std::string_view stateName(TunnelStatus::State state);
ordered_json statusJSON(const TunnelStatus& status, std::int64_t nowMs);
ordered_json pendingJSON(const PendingDelivery& pending);
ordered_json settledJSON(const SettledDelivery& settled);

}  // namespace zv::inspect
