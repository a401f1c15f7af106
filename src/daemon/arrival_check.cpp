#include "daemon/arrival_check.h"

#include "base/platform/platform.h"
#include "signature/verify.h"

namespace zv::daemon {

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<tunnel::SignatureCheck> checkDelivery(const signature::Secrets& secrets, std::string_view endpointName,
                                                    std::string_view endpointID,
                                                    const std::map<std::string, std::string>& headers,
                                                    std::string_view body, std::int64_t now) {
  using namespace signature;
  const std::string_view endpoint = endpointName.empty() ? endpointID : endpointName;
  std::optional<Verdict> v;
  if (const EndpointSecret* e = secrets.forDelivery(endpointName, endpointID)) {
    v = verify(e->config, e->secret, headers, body, now);
    return tunnel::SignatureCheck{std::string(outcomeName(v->outcome)), std::string(schemeName(e->config.scheme)),
                                  verdictMessage(*v, e->endpoint)};
  }
  v = recogniseUnchecked(headers, now);
  if (!v) return std::nullopt;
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

void SignatureCheckingEmitter::Arriving(tunnel::Event& received, std::string_view body) {
  static const std::map<std::string, std::string> none;
  auto secrets = secrets_.current();
  received.Signature = checkDelivery(*secrets, received.EndpointName, received.EndpointID,
                                     received.Headers ? *received.Headers : none, body, unixNow());
  inner_.Arriving(received, body);
}

void SignatureCheckingEmitter::Emit(const tunnel::Event& e) {
  inner_.Emit(e);
  if (e.Kind == tunnel::kinds::received && e.Signature && e.Signature->failed()) {
    tunnel::Event line;
    line.Kind = tunnel::kinds::signature;
    line.Method = e.Method;
    line.Path = e.Path;
    line.EventID = e.EventID;
    line.EndpointID = e.EndpointID;
    line.EndpointName = e.EndpointName;
    line.Message = e.Signature->Message;
    line.Signature = e.Signature;
    inner_.Emit(line);
  }
}

}  // namespace zv::daemon
