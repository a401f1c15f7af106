/*
 * Serves the JSON routes under /v1. handle matches path and method against a table, checks the
 * bearer token where the route asks for it, and runs the route with the token's claims. The
 * handlers read their input, call the auth service or the store, and turn each outcome into an
 * HttpResponse, so errors travel as return values through the small helpers at the top.
 */
#include "relay/rest_api.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "relay/log.h"

namespace zv::relay {

namespace {

constexpr std::int64_t kDefaultPageSize = 20;
constexpr std::int64_t kMaxPageSize = 1000;

// The detail goes to the log only; the client gets a fixed text that reveals nothing about the
// store.
HttpResponse storeFailure(const Error& e) {
  logLine(e.message());
  return jsonError(500, "internal", "the relay's store failed; see its log");
}

// A store that failed during authentication is the relay's problem and becomes a 500, so that
// clients do not take it for bad credentials.
HttpResponse authFailure(const AuthFailure& f) {
  if (f.storeFailed) return storeFailure(Error(f.message));
  return jsonError(401, "unauthorized", f.message);
}

HttpResponse tokenAnswer(const TokenPair& pair) {
  return jsonData(ordered_json{
      {"access_token", pair.AccessToken}, {"refresh_token", pair.RefreshToken}, {"expires_at", pair.ExpiresAt}});
}

// The JSON object body of a POST, or the 400 answer that explains what is wrong.
std::expected<json, HttpResponse> objectBody(const HttpRequest& request) {
  auto doc = parseJSON(request.body);
  if (!doc) return std::unexpected(jsonError(400, "invalid_json", doc.error().message()));
  if (!doc->is_object()) return std::unexpected(jsonError(400, "invalid_json", "the body must be a JSON object"));
  return *doc;
}

// The prefix is matched exactly, including case and the one space. A header with nothing after the
// prefix gives the same empty string as a missing header, and handle answers both with 401.
std::string bearerToken(const HttpRequest& request) {
  const std::string value = request.header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) return "";
  return value.substr(prefix.size());
}

}  // namespace

// The tunnel path is excluded so that RelayApp::handlePlain can answer it itself.
bool RestAPI::owns(const std::string& path) { return path.starts_with("/v1/") && path != "/v1/tunnel/connect"; }

// The path is compared before the method, so a known path with the wrong method gets 405 and an
// Allow header, while an unknown path falls out of the loop to the 404.
HttpResponse RestAPI::handle(const HttpRequest& request) {
  const std::string path = request.path();
  struct Route {
    const char* path;
    const char* method;
    bool authenticated;
    std::function<HttpResponse(const HttpRequest&, const TokenClaims&)> run;
  };
  const Route routes[] = {
      {"/v1/auth/login", "POST", false, [this](auto& r, auto&) { return login(r); }},
      {"/v1/auth/refresh", "POST", false, [this](auto& r, auto&) { return refresh(r); }},
      {"/v1/auth/me", "GET", true, [this](auto&, auto& who) { return me(who); }},
      {"/v1/endpoints", "GET", true, [this](auto&, auto&) { return endpoints(); }},
      {"/v1/events", "GET", true, [this](auto& r, auto&) { return events(r); }},
  };
  for (const Route& route : routes) {
    if (path != route.path) continue;
    if (request.method != route.method) {
      HttpResponse r = jsonError(405, "method_not_allowed", request.method + " is not allowed on " + path);
      r.headers.emplace_back("Allow", route.method);
      return r;
    }
    // For routes without authentication who keeps its default values; their lambdas ignore it.
    TokenClaims who;
    if (route.authenticated) {
      const std::string token = bearerToken(request);
      if (token.empty()) return jsonError(401, "unauthorized", "missing bearer token");
      auto claims = auth_.authenticate(token);
      if (!claims) return authFailure(claims.error());
      who = *claims;
    }
    return route.run(request, who);
  }
  return jsonError(404, "not_found", "no such route: " + path);
}

HttpResponse RestAPI::login(const HttpRequest& request) {
  auto body = objectBody(request);
  if (!body) return body.error();
  std::string email, password;
  if (auto read = FieldReader(*body, "login request").text("email", email).text("password", password).finish(); !read) {
    return jsonError(400, "invalid_request", read.error().message());
  }
  // Catches fields that are present but empty, before a login attempt is made.
  if (email.empty() || password.empty()) return jsonError(400, "invalid_request", "email and password are required");
  auto pair = auth_.login(email, password);
  if (!pair) return authFailure(pair.error());
  return tokenAnswer(*pair);
}

HttpResponse RestAPI::refresh(const HttpRequest& request) {
  auto body = objectBody(request);
  if (!body) return body.error();
  std::string token;
  if (auto read = FieldReader(*body, "refresh request").text("refresh_token", token).finish(); !read) {
    return jsonError(400, "invalid_request", read.error().message());
  }
  if (token.empty()) return jsonError(400, "invalid_request", "refresh_token is required");
  auto pair = auth_.refresh(token);
  if (!pair) return authFailure(pair.error());
  return tokenAnswer(*pair);
}

// A valid token can outlive its user, so the user is looked up again. The result has two levels:
// the outer one fails when the store fails, the inner one is empty when there is no such user.
HttpResponse RestAPI::me(const TokenClaims& who) {
  auto user = store_.userByID(who.UserID);
  if (!user) return storeFailure(user.error());
  if (!*user) return jsonError(401, "unauthorized", "the token's user no longer exists");
  return jsonData(userJSON(**user));
}

HttpResponse RestAPI::endpoints() {
  auto list = store_.listEndpoints();
  if (!list) return storeFailure(list.error());
  ordered_json data = ordered_json::array();
  for (const auto& e : *list) data.push_back(endpointJSON(e));
  return jsonData(data);
}

HttpResponse RestAPI::events(const HttpRequest& request) {
  auto params = queryParameters(request.query());
  std::int64_t perPage = kDefaultPageSize;
  if (auto it = params.find("per_page"); it != params.end()) {
    const std::string& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), perPage);
    // The whole text must be a number, so "", "5x", "0" and values too large for 64 bits are
    // refused. A valid but large value is lowered instead: 5000 becomes 1000.
    if (ec != std::errc() || end != text.data() + text.size() || perPage < 1) {
      return jsonError(400, "invalid_request", "per_page must be a whole number of at least 1");
    }
    perPage = std::min(perPage, kMaxPageSize);
  }
  std::string endpointID;
  // An empty endpoint parameter is treated like an absent one, and endpointID stays empty.
  if (auto it = params.find("endpoint"); it != params.end() && !it->second.empty()) {
    auto endpoint = store_.findEndpoint(it->second);
    if (!endpoint) return storeFailure(endpoint.error());
    if (!*endpoint) return jsonError(404, "not_found", "no endpoint with slug or ID " + it->second);
    // The parameter may be a slug or an ID, but listEvents is always given the ID of the endpoint
    // found.
    endpointID = (*endpoint)->ID;
  }
  auto list = store_.listEvents(perPage, endpointID);
  if (!list) return storeFailure(list.error());
  ordered_json data = ordered_json::array();
  for (const auto& e : *list) data.push_back(eventJSON(e));
  return jsonData(data);
}

}  // namespace zv::relay
