#pragma once
// The public webhook entrance: /hooks/{slug}[/{rest}]. Records each webhook
// as an event, hands it to a connected daemon and turns the daemon's answer
// into the answer for the sender.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "relay/http_types.h"
#include "relay/store.h"
#include "relay/tunnel_hub.h"

namespace zv::relay {

// A webhook on its way to a daemon.
struct Forward {
  std::shared_ptr<TunnelLink> link;
  std::string deliveryID;
  std::string frame;  // the signed "deliver"
  EventRecord event;
};

class Entrance {
 public:
  Entrance(Store& store, TunnelHub& hub) : store_(store), hub_(hub) {}

  static bool owns(const std::string& path);

  // An immediate answer (unknown endpoint, rate limit, no daemon), or the
  // delivery to send. `publicBase` is the scheme and host the sender used.
  std::variant<HttpResponse, Forward> accept(const HttpRequest& request, const std::string& publicBase);
  // Records the outcome and builds the answer for the sender.
  HttpResponse finish(EventRecord event, const DeliveryResult& result);

 private:
  bool overRateLimit(const EndpointRecord& endpoint);
  void record(const EventRecord& event, bool added);

  Store& store_;
  TunnelHub& hub_;
  std::mutex m_;
  // Requests seen per endpoint in the current second.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> window_;
};

}  // namespace zv::relay
