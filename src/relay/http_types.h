#pragma once
// HTTP requests and answers as the relay's handlers see them, free of the
// network library, so that the handlers stay small and testable.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zv::relay {

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/v1/events?per_page=5"
  // Header names in lower case; repeated headers joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remoteAddress;  // "127.0.0.1"

  std::string header(const std::string& lowerName) const;
  std::string path() const;   // target without the query
  std::string query() const;  // after the "?", without it
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

HttpResponse jsonResponse(int status, const ordered_json& body);
// {"error":{"code":CODE,"message":MESSAGE}}
HttpResponse jsonError(int status, std::string_view code, std::string_view message);
// {"data":DATA}
HttpResponse jsonData(const ordered_json& data);

// The decoded query parameters (the first value of a repeated name).
std::map<std::string, std::string> queryParameters(std::string_view query);

}  // namespace zv::relay
