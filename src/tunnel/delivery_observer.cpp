#include "tunnel/delivery_observer.h"

namespace zv::tunnel {

std::string_view phaseName(TunnelState::Phase phase) {
  switch (phase) {
    case TunnelState::Phase::connecting: return "connecting";
    case TunnelState::Phase::connected: return "connected";
    case TunnelState::Phase::reconnecting: return "reconnecting";
    case TunnelState::Phase::stopped: return "stopped";
  }
  return "";
}

DeliveryObserver& ignoredDeliveries() {
  static DeliveryObserver nobody;
  return nobody;
}

}  // namespace zv::tunnel
