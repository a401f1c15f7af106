#pragma once
// What the tunnel tells those who follow its deliveries rather than print
// them (the history, the page's status, signature checks): each delivery as
// it arrives and as it ends, and the tunnel's own state. The console hears
// of the same happenings through the Emitter; the two never depend on each
// other.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "forward/forwarder.h"
#include "tunnel/events.h"

namespace zv::tunnel {

// A delivery as the relay sent it, its target chosen, before anything is
// sent to the local server. Lives only for the call.
struct ReceivedDelivery {
  std::string_view deliveryID;
  std::string_view eventID;
  std::string_view endpointID;
  std::string_view endpointName;
  std::string_view relayRule;  // the relay's rule that produced it
  bool transformed = false;    // the relay changed the payload
  std::string_view method;
  std::string_view path;
  const std::map<std::string, std::string>& headers;  // the webhook's own, as the relay sent them
  std::string_view body;       // the exact bytes that will be forwarded
  std::string_view target;     // the base URL it goes to
  std::string_view localRule;  // the local rule that chose the target; empty: the default
  std::int64_t receivedAtMs = 0;  // Unix time in milliseconds
};

// A delivery at its end. Lives only for the call.
struct FinishedDelivery {
  const Event& event;  // the last event: method, path, IDs, endpoint, relay rule, target, duration
  std::string_view deliveryID;
  std::string_view localRule;     // the local rule that chose the target; empty: the default
  std::int64_t receivedAtMs = 0;  // Unix time in milliseconds
  // The outcome, its answer already handed to the connection: every field
  // may be taken.
  forward::ForwardResult& result;
};

// Where the tunnel stands.
struct TunnelState {
  enum class Phase {
    connecting,    // dialling or authenticating (also after a token refresh)
    connected,     // serving deliveries
    reconnecting,  // waiting `retryIn` after `lastError`
    stopped,       // the run has ended
  };
  Phase phase = Phase::connecting;
  std::chrono::system_clock::time_point since{};  // when this phase began
  std::string name;      // connected: the name the daemon is known by
  std::string daemonID;  // connected: the relay's identity for it
  std::chrono::nanoseconds retryIn{0};  // reconnecting
  std::string lastError;  // reconnecting: why the last connection ended

  bool operator==(const TunnelState&) const = default;
};

std::string_view phaseName(TunnelState::Phase phase);

// Every call must return quickly and never wait for the tunnel: they come
// from the tunnel's reading thread (received, state) and its forwarding
// thread (finished), possibly at the same time.
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  // Before the delivery is forwarded; its finish follows, unless the run
  // stops before the local server answers.
  virtual void deliveryReceived(const ReceivedDelivery&) {}
  // After its answer was handed to the connection.
  virtual void deliveryFinished(FinishedDelivery&) {}
  virtual void tunnelStateChanged(const TunnelState&) {}
};

// An observer that ignores everything, for runs that keep no record.
DeliveryObserver& ignoredDeliveries();

}  // namespace zv::tunnel
