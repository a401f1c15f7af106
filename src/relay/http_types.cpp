/*
 * Splits a request target into path and query, decodes query parameters and builds the JSON
 * answers handlers return. jsonError and jsonData only wrap their payload and end in jsonResponse,
 * which sets the content type and closes the body with a newline.
 */
#include "relay/http_types.h"

#include <boost/url/parse_query.hpp>

namespace zv::relay {

std::string HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Without a "?" find gives npos, and substr then returns the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

HttpResponse jsonResponse(int status, const ordered_json& body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, toJSON(body) + "\n"};
}

HttpResponse jsonError(int status, std::string_view code, std::string_view message) {
  return jsonResponse(status, ordered_json{{"error", ordered_json{{"code", code}, {"message", message}}}});
}

HttpResponse jsonData(const ordered_json& data) { return jsonResponse(200, ordered_json{{"data", data}}); }

std::map<std::string, std::string> queryParameters(std::string_view query) {
  std::map<std::string, std::string> out;
  auto params = boost::urls::parse_query(query);
  // A query that does not parse counts as one without parameters.
  if (!params) return out;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  // emplace keeps an existing entry, so "a=1&a=2" yields 1 for a.
  for (auto p : *params) out.emplace(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
  return out;
}

}  // namespace zv::relay
