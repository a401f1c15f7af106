#pragma once
// Checks each arriving delivery's signature against its endpoint's secret,
// on the exact bytes that arrived, and says so: a `signature` event right
// after `received` (the console prints a failed one), and the verdict kept
// until the history records the delivery. Forwarding goes on whatever the
// verdict: the developer's handler decides. A body too large to check in a
// few microseconds is checked when the delivery has been answered instead,
// so that the check never holds up its forwarding.

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "history/record.h"
#include "signature/secrets_file.h"
#include "tunnel/delivery_observer.h"
#include "tunnel/events.h"

namespace zv::daemon {

// The check of one delivery: against the endpoint's secret when it has one;
// else, when its headers name a known scheme, "not checked: no secret for
// ENDPOINT"; else nothing.
std::optional<tunnel::SignatureCheck> checkDelivery(const signature::Secrets& secrets, std::string_view endpointName,
                                                    std::string_view endpointID,
                                                    const std::map<std::string, std::string>& headers,
                                                    std::string_view body, std::int64_t now);

// The secrets file, read again when it may have changed (at most every two
// seconds), so that `zendrova secrets set` applies to a running daemon.
class SecretsWatch {
 public:
  explicit SecretsWatch(std::string path, std::function<void(const std::string&)> notice = {});
  // Shared, so that a delivery's check copies nothing.
  std::shared_ptr<const signature::Secrets> current();

 private:
  std::string path_;
  std::function<void(const std::string&)> notice_;
  std::mutex mu_;
  std::shared_ptr<const signature::Secrets> secrets_ = std::make_shared<signature::Secrets>();
  std::string lastText_;
  std::string lastError_;
  std::chrono::steady_clock::time_point nextRead_{};
};

class SignatureChecker final : public tunnel::DeliveryObserver {
 public:
  // `console` receives the `signature` events.
  SignatureChecker(SecretsWatch& secrets, tunnel::Emitter& console) : secrets_(secrets), console_(console) {}

  // Bodies up to this are checked as they arrive (about 50 us at most).
  static constexpr std::size_t checkOnArrivalBytes = 64 << 10;

  void deliveryReceived(const tunnel::ReceivedDelivery& d) override;
  void deliveryFinished(tunnel::FinishedDelivery& d) override;

  // The verdict of a delivery that arrived, once: the history takes it when
  // the delivery ends.
  std::optional<history::SignatureCheck> take(std::string_view deliveryID);

 private:
  SecretsWatch& secrets_;
  tunnel::Emitter& console_;
  std::mutex mu_;
  struct Delivery {
    std::string_view deliveryID, eventID, endpointID, endpointName, method, path;
    const std::map<std::string, std::string>& headers;
    std::string_view body;
  };
  void check(const Delivery& d);

  std::map<std::string, history::SignatureCheck, std::less<>> pending_;
  std::map<std::string, int, std::less<>> deferred_;  // large bodies, checked when answered
};

}  // namespace zv::daemon
