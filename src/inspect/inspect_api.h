#pragma once
// The inspector's HTTP surface without the sockets: the page, the JSON API
// and the checks in front of them. The server feeds it parsed requests and
// writes out what it answers; tests call it directly.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "inspect/delivery_source.h"
#include "inspect/request_guard.h"
#include "inspect/status_source.h"

namespace zv::inspect {

struct ApiRequest {
  std::string method;
  std::string target;  // path and query
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // security headers and Content-Type included
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// The live stream was asked for (checks passed): the server keeps the
// connection open and writes events.
struct OpenEventStream {
  ApiResponse head;  // status and headers, no body
};

// Work that may take as long as a delivery (a replay): the server runs it
// off its I/O thread and writes what it returns.
struct DeferredResponse {
  std::function<ApiResponse()> run;
};

using ApiOutcome = std::variant<ApiResponse, OpenEventStream, DeferredResponse>;

class InspectApi {
 public:
  // `status` is null when no daemon runs beside the page. `onCleared` runs
  // after the history was cleared through the API.
  InspectApi(DeliverySource& source, GuardConfig guard, StatusSource* status = nullptr,
             std::function<void()> onCleared = {});

  ApiOutcome handle(const ApiRequest& request) const;

  const GuardConfig& guard() const { return guard_; }
  // On the thread that calls handle().
  void setSecret(std::string secret) { guard_.secret = std::move(secret); }

 private:
  ApiResponse page() const;
  ApiResponse status() const;
  ApiResponse listDeliveries(const ApiRequest& request) const;
  ApiResponse getDelivery(std::int64_t id) const;
  ApiResponse replayDelivery(std::int64_t id, const std::string& body) const;
  ApiResponse clearDeliveries() const;

  DeliverySource& source_;
  GuardConfig guard_;
  StatusSource* status_;
  std::function<void()> onCleared_;
};

// An error answer: {"error": text}, with the security headers.
ApiResponse errorResponse(int status, std::string_view text);

}  // namespace zv::inspect
