#pragma once
// Checks each arriving delivery's signature against its endpoint's secret,
// on the exact bytes that arrived, and says so: a `signature` event right
// after `received` (the console prints a failed one), and the verdict kept
// until the history records the delivery. Forwarding goes on whatever the
// verdict: the developer's handler decides.

#include <chrono>
#include <cstdint>
#include <functional>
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

  void deliveryReceived(const tunnel::ReceivedDelivery& d) override;

  // The verdict of a delivery that arrived, once: the history takes it when
  // the delivery ends.
  std::optional<history::SignatureCheck> take(std::string_view deliveryID);

 private:
  SecretsWatch& secrets_;
  tunnel::Emitter& console_;
  std::mutex mu_;
  std::map<std::string, history::SignatureCheck, std::less<>> pending_;
};

}  // namespace zv::daemon
