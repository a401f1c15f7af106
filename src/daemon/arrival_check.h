#pragma once
// Checks each arriving delivery's signature against its endpoint's secret,
// on the exact bytes that arrived, and says so: the verdict travels on the
// delivery's events (to the history, the page and `listen --json`), and a
// failed check adds a `signature` event after `received`. Forwarding goes
// on whatever the verdict: the developer's handler decides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signature/secrets_file.h"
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
  // Where a file that cannot be read is reported (once per change of it).
  void setNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard lock(mu_);
    notice_ = std::move(notice);
  }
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

class SignatureCheckingEmitter final : public tunnel::Emitter {
 public:
  SignatureCheckingEmitter(tunnel::Emitter& inner, SecretsWatch& secrets) : inner_(inner), secrets_(secrets) {}
  void Arriving(tunnel::Event& received, std::string_view body) override;
  void Emit(const tunnel::Event& e) override;
  void Finished(tunnel::FinishedDelivery& d) override { inner_.Finished(d); }

 private:
  tunnel::Emitter& inner_;
  SecretsWatch& secrets_;
};

}  // namespace zv::daemon
