#pragma once
// The daemons connected through the tunnel and the deliveries waiting for
// their answers. The network side lives elsewhere: a connection is a
// TunnelLink that can queue a text message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/records.h"

namespace zv::relay {

class TunnelLink {
 public:
  TunnelLink(std::string daemonID, std::string sessionKey, std::vector<std::string> endpointFilter)
      : daemonID_(std::move(daemonID)), sessionKey_(std::move(sessionKey)), filter_(std::move(endpointFilter)) {}
  virtual ~TunnelLink() = default;

  // Queues one text message for the daemon; never blocks.
  virtual void sendText(std::string frame) = 0;

  const std::string& daemonID() const { return daemonID_; }
  const std::string& sessionKey() const { return sessionKey_; }
  // Whether this daemon asked for the endpoint (no selection: every endpoint).
  bool serves(const EndpointRecord& endpoint) const;

 private:
  std::string daemonID_, sessionKey_;
  std::vector<std::string> filter_;  // slugs or IDs
};

// The outcome of one delivery.
struct DeliveryResult {
  bool answered = false;  // a deliver_resp came
  bool timedOut = false;
  std::int64_t statusCode = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::int64_t durationMs = 0;
  std::string error;
};

class TunnelHub {
 public:
  using Done = std::function<void(DeliveryResult)>;

  void attach(const std::shared_ptr<TunnelLink>& link);
  // Forgets the link; its waiting deliveries end unanswered.
  void detach(const TunnelLink* link);
  std::size_t linkCount() const;

  // A connected daemon that serves the endpoint, taking turns between several.
  std::shared_ptr<TunnelLink> pick(const EndpointRecord& endpoint);

  // Sends a deliver message; `done` runs exactly once: with the answer, when
  // the link goes away, or when the delivery is cancelled.
  void send(const std::shared_ptr<TunnelLink>& link, const std::string& deliveryID, std::string frame, Done done);
  // An answer from `from`; false when no such delivery waits on that link.
  bool complete(const TunnelLink* from, const std::string& deliveryID, DeliveryResult result);
  void cancel(const std::string& deliveryID, DeliveryResult result);
  // Forgets every link and waiting delivery without running the callbacks:
  // for a relay that stops, whose callbacks hold connections and timers
  // that must go while their I/O context still exists.
  void abandonAll();

 private:
  struct Waiting {
    const TunnelLink* link;
    Done done;
  };
  mutable std::mutex m_;
  std::vector<std::shared_ptr<TunnelLink>> links_;
  std::size_t nextTurn_ = 0;
  std::map<std::string, Waiting> waiting_;
};

}  // namespace zv::relay
