/*
 * Turns a tunnel event, or a count of dropped lines, into one JSON object followed by a line feed.
 * Both start with the same time stamp and a kind, so a reader can take the two forms from one
 * stream. An event's text fields appear only when they hold something, while numbers and flags are
 * chosen by the kind of event, because a zero or false there can be a real value.
 */
#include "cli/console/event_json.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/secret_names.h"
#include "base/time.h"
#include "base/unicode_text.h"

namespace zv::cli {

namespace {

namespace k = tunnel::kinds;

bool isDeliveryKind(const tunnel::EventKind& kind) {
  return kind == k::received || kind == k::delivered || kind == k::failed || kind == k::waiting ||
         kind == k::held || kind == k::redelivered || kind == k::givenUp;
}

std::string timeWithMillis(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // The fraction goes in just before the closing "Z": 7 ms past the second turns "...:05Z" into
  // "...:05.007Z". Rounding down with floor keeps the remainder from 0 to 999, even before 1970.
  std::string text = formatRFC3339UTC(at);  // "...:05Z"
  auto ms = duration_cast<milliseconds>(at - floor<seconds>(at)).count();
  text.insert(text.size() - 1, fmt::format(".{:03}", ms));
  return text;
}

}  // namespace

std::string renderEventJSON(const tunnel::Event& e, std::chrono::system_clock::time_point at) {
  ordered_json j;
  j["time"] = timeWithMillis(at);
  j["kind"] = e.Kind;
  // An empty string leaves its key out, so readers must treat a missing key as empty.
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("name", e.Name);
  text("daemon_id", e.DaemonID);
  text("secure", e.Secure);
  text("method", e.Method);
  // Secrets are not for a line that may be kept in a log or piped elsewhere.
  text("path", redactQuery(e.Path));
  text("event_id", e.EventID);
  text("target", e.Target);
  // A redelivery that ended in an error has no status to report; its "error" key is written
  // further down.
  if (e.Kind == k::delivered || (e.Kind == k::redelivered && !e.Err)) j["status_code"] = e.StatusCode;
  if (e.Kind == k::redelivered || e.Kind == k::givenUp) {
    j["held_ms"] = e.HeldFor.count();
  }
  if (e.Kind == k::delivered || e.Kind == k::failed) j["duration_ms"] = e.DurationMs;
  text("endpoint_id", e.EndpointID);
  text("endpoint_name", e.EndpointName);
  text("rule_name", e.RuleName);
  // Written even when false, so its absence means that the event is no delivery.
  if (isDeliveryKind(e.Kind)) j["transformed"] = e.Transformed;
  if (e.Headers && !e.Headers->empty()) {
    ordered_json headers = ordered_json::object();
    for (const auto& [name, value] : *e.Headers) headers[name] = isSecretHeaderName(name) ? std::string(redactedText) : value;
    j["headers"] = std::move(headers);
  }
  text("body", e.Body);
  if (e.Err) j["error"] = e.Err->message();
  text("message", e.Message);
  // Any verdict is written here, whereas the console line appears only for a failed check.
  if (e.Signature) {
    ordered_json sig;
    sig["verdict"] = e.Signature->Verdict;
    sig["scheme"] = e.Signature->Scheme;
    sig["message"] = e.Signature->Message;
    j["signature"] = std::move(sig);
  }
  if (e.Kind == k::disconnected) {
    j["retry_in_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.RetryIn).count();
  }
  return toJSON(j) + "\n";
}

std::string droppedLinesJSON(std::size_t count, std::chrono::system_clock::time_point at) {
  ordered_json j;
  j["time"] = timeWithMillis(at);
  j["kind"] = "console";
  j["dropped"] = count;
  j["message"] = fmt::format("{} event line{} dropped while standard output was blocked", count, count == 1 ? "" : "s");
  return toJSON(j) + "\n";
}

}  // namespace zv::cli
