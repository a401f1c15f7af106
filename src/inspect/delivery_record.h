#pragma once
// One recorded delivery as the inspector shows it: the request exactly as it
// was sent to the local server and the answer it got.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::inspect {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The signature check made on arrival; an empty verdict: none was made.
struct SignatureVerdict {
  std::string verdict;  // verified, mismatch, stale, missing, malformed or not_checked
  std::string scheme;
  std::string message;
};

struct DeliveryRecord {
  std::int64_t id = 0;  // the history row number
  std::string deliveryId;
  std::string eventId;
  std::string endpoint;    // its name, else its ID
  std::string endpointId;
  std::string rule;  // the rule that chose the target; empty for the default
  std::int64_t receivedMs = 0;  // Unix time in milliseconds
  std::string method;
  std::string path;
  std::string targetUrl;  // the base URL the path was sent to
  HeaderList requestHeaders;
  std::string requestBody;
  std::int64_t requestBodySize = 0;  // the real size; above requestBody.size() when cut
  bool requestTruncated = false;
  int status = 0;  // 0 when the delivery failed without an answer
  HeaderList responseHeaders;
  std::string responseBody;
  std::int64_t responseBodySize = 0;
  bool responseTruncated = false;
  double durationMs = 0;
  std::string error;
  bool replay = false;  // a replay rather than a relay delivery
  std::optional<std::int64_t> replayOf;  // the row it replays
  SignatureVerdict signature{};
  // A replay's answer only: how it was signed, or why its old signature
  // will likely be rejected.
  std::string resigned{};
  std::string signingWarning{};
  // Kept while its local server was down: "held" (not delivered yet),
  // "redelivering", "redelivered" or "given_up"; empty otherwise.
  std::string hold{};
  std::optional<std::int64_t> redeliveryOf{};  // the row it delivers again
};

// What a replay may change; anything left empty is taken from the original.
struct ReplayOverrides {
  std::optional<std::string> to;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<HeaderList> headers;
  std::optional<std::string> body;
  // Send a body the history stored cut, as it is.
  bool force = false;
  // Sign the request again with the endpoint's secret (when it has one).
  bool resign = true;
};

}  // namespace zv::inspect
