#include "daemon/arrival_check.h"

#include "base/platform/platform.h"
#include "signature/verify.h"

namespace zv::daemon {

namespace {

constexpr std::size_t maxPending = 100000;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<tunnel::SignatureCheck> checkDelivery(const signature::Secrets& secrets, std::string_view endpointName,
                                                    std::string_view endpointID,
                                                    const std::map<std::string, std::string>& headers,
                                                    std::string_view body, std::int64_t now) {
  using namespace signature;
  if (const EndpointSecret* e = secrets.forDelivery(endpointName, endpointID)) {
    Verdict v = verify(e->config, e->secret, headers, body, now);
    return tunnel::SignatureCheck{std::string(outcomeName(v.outcome)), std::string(schemeName(e->config.scheme)),
                                  verdictMessage(v, e->endpoint)};
  }
  auto v = recogniseUnchecked(headers, now);
  if (!v) return std::nullopt;
  const std::string_view endpoint = endpointName.empty() ? endpointID : endpointName;
  return tunnel::SignatureCheck{std::string(outcomeName(v->outcome)), std::string(schemeName(v->scheme)),
                                verdictMessage(*v, endpoint)};
}

SecretsWatch::SecretsWatch(std::string path, std::function<void(const std::string&)> notice)
    : path_(std::move(path)), notice_(std::move(notice)) {}

std::shared_ptr<const signature::Secrets> SecretsWatch::current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now < nextRead_) return secrets_;
  nextRead_ = now + std::chrono::seconds(2);
  auto text = platform::readFile(path_);
  if (!text) {
    if (!text.error().isNotExist()) return secrets_;  // keep the last good set
    text = std::string();
  }
  if (*text == lastText_) return secrets_;
  lastText_ = *text;
  auto parsed = text->empty() ? Result<signature::Secrets>(signature::Secrets{}) : signature::decodeSecrets(*text);
  if (!parsed) {
    // Said once per change of the file; the message never holds a secret.
    std::string line = "signature secrets not read: " + path_ + ": " + parsed.error().message();
    if (notice_ && line != lastError_) notice_(line);
    lastError_ = line;
    return secrets_;
  }
  lastError_.clear();
  secrets_ = std::make_shared<const signature::Secrets>(std::move(*parsed));
  return secrets_;
}

void SignatureChecker::deliveryReceived(const tunnel::ReceivedDelivery& d) {
  if (d.body.size() > checkOnArrivalBytes) {
    std::lock_guard lock(mu_);
    if (deferred_.size() >= maxPending) deferred_.clear();
    ++deferred_[std::string(d.deliveryID)];
    return;
  }
  check({d.deliveryID, d.eventID, d.endpointID, d.endpointName, d.method, d.path, d.headers, d.body});
}

void SignatureChecker::deliveryFinished(tunnel::FinishedDelivery& d) {
  {
    std::lock_guard lock(mu_);
    auto it = deferred_.find(d.deliveryID);
    if (it == deferred_.end()) return;
    if (--it->second == 0) deferred_.erase(it);
  }
  static const std::map<std::string, std::string> none;
  const tunnel::Event& e = d.event;
  // The request as it was handed to the forwarder: the exact body.
  check({d.deliveryID, e.EventID, e.EndpointID, e.EndpointName, e.Method, e.Path, e.Headers ? *e.Headers : none,
         d.result.request.body});
}

void SignatureChecker::check(const Delivery& d) {
  auto secrets = secrets_.current();
  auto verdict = checkDelivery(*secrets, d.endpointName, d.endpointID, d.headers, d.body, unixNow());
  if (!verdict) return;
  {
    std::lock_guard lock(mu_);
    // Verdicts of deliveries that never finish (a run stopped under them)
    // are not kept for ever.
    if (pending_.size() >= maxPending) pending_.clear();
    pending_[std::string(d.deliveryID)] = {verdict->Verdict, verdict->Scheme, verdict->Message};
  }
  tunnel::Event e;
  e.Kind = tunnel::kinds::signature;
  e.Method = std::string(d.method);
  e.Path = std::string(d.path);
  e.EventID = std::string(d.eventID);
  e.EndpointID = std::string(d.endpointID);
  e.EndpointName = std::string(d.endpointName);
  e.Message = verdict->Message;
  e.Signature = std::move(verdict);
  console_.Emit(e);
}

std::optional<history::SignatureCheck> SignatureChecker::take(std::string_view deliveryID) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(deliveryID);
  if (it == pending_.end()) return std::nullopt;
  auto check = std::move(it->second);
  pending_.erase(it);
  return check;
}

}  // namespace zv::daemon
