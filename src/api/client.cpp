#include "api/client.h"

#include <sstream>

#include <fmt/format.h>

#include "api/config.h"
#include "api/server_url.h"

namespace zv::api {

namespace {

// How many times one Get repeats a request after refreshing the token.
constexpr int maxRefreshesPerGet = 1;

const char* const sessionExpired = "session expired; please run 'zendrova login' again";

}  // namespace

Result<json> decodeAnswer(const http::HttpResponse& resp) {
  // Parsing comes first and the transfer error is looked at only when it fails, so a complete
  // value followed by a broken transfer still counts.
  auto value = decodeFirstJSONValue(resp.body);
  // What arrived before a broken body may still hold a whole value.
  if (!value && !resp.bodyError.empty()) return fail(resp.bodyError);
  return value;
}

Result<json> decodeFirstJSONValue(std::string_view body) {
  std::istringstream in{std::string(body)};
  json value;
  try {
    in >> value;  // reads one value and stops there
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drops the library's prefix: "[json.exception.parse_error.101] parse error" becomes "parse
    // error". The 2 skips the bracket and the space.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return fail(what);
  }
  return value;
}

APIClient NewUnauthenticatedClient(std::string_view serverURL) {
  APIClient c;
  c.baseURL = serverURLOr(serverURL);
  return c;
}

Result<APIClient> NewAPIClient(Credentials* creds, CredentialStore& store) {
  APIClient c;
  c.store = &store;
  if (creds == nullptr) {
    auto loaded = store.load();
    if (!loaded) return failWrap("not logged in; run 'zendrova login' first", loaded.error());
    c.owned_ = std::make_unique<Credentials>(std::move(*loaded));
    creds = c.owned_.get();
  }
  c.baseURL = serverURLOr(creds->ServerURL);
  c.creds = creds;
  return c;
}

Result<http::HttpResponse> APIClient::send(const http::HttpRequest& request) const {
  return transport ? transport(request) : httpClient.send(request);
}

void APIClient::setAuthHeader(http::HttpRequest& request) const {
  if (creds == nullptr || creds->AccessToken.empty()) return;
  request.headers.emplace_back("Authorization", "Bearer " + creds->AccessToken);
}

Result<void> APIClient::Get(std::string_view path, json& out) {
  return Get(path, [&out](const json& value) -> Result<void> {
    // Runs only after a successful decode, so `out` keeps its old value when the request fails.
    out = value;
    return {};
  });
}

Result<void> APIClient::Get(std::string_view path, const Decoder& decode) {
  // With a limit of 1, a first 401 at refreshes 0 leads to a refresh and another pass; a 401 at
  // refreshes 1 ends the call. The request is rebuilt on each pass because its Authorization
  // header must carry the new token.
  for (int refreshes = 0;; ++refreshes) {
    http::HttpRequest req;
    req.method = "GET";
    req.url = baseURL + std::string(path);
    if (auto ok = http::HttpClient::checkRequest(req); !ok) return failWrap("create request", ok.error());
    setAuthHeader(req);
    const bool wantBody = static_cast<bool>(decode);
    // The limit depends on the status: a 401 body is never used, an error body is only quoted, and
    // a success body is needed whole, but only if there is a decoder.
    req.bodyLimit = [wantBody](int status) -> std::size_t {
      if (status == 401) return 0;
      if (status >= 400) return errorBodyLimit;
      return wantBody ? unlimited : 0;
    };

    auto resp = send(req);
    if (!resp) return failWrap("request failed", resp.error());

    if (resp->status == 401) {
      if (refreshes >= maxRefreshesPerGet) return fail(sessionExpired, Error::Kind::AuthRefused);
      // The cause of a failed refresh is dropped; the caller sees the same message and kind as
      // after a second 401.
      if (!RefreshToken()) return fail(sessionExpired, Error::Kind::AuthRefused);
      continue;
    }
    if (resp->status < 400) {
      if (!decode) return {};
      auto value = decodeAnswer(*resp);
      if (!value) return failWrap("decode response", value.error());
      if (auto filled = decode(*value); !filled) return failWrap("decode response", filled.error());
      return {};
    }
    return fail(fmt::format("API error ({}): {}", resp->status, resp->body));
  }
}

Result<http::HttpResponse> APIClient::PostRaw(std::string_view path, const std::optional<ordered_json>& value,
                                        std::size_t bodyLimit) {
  http::HttpRequest req;
  req.method = "POST";
  req.url = baseURL + std::string(path);
  if (value) {
    // Serializing can throw, and this turns the exception into an ordinary failure like the others
    // here.
    try {
      req.body = toJSON(*value);
    } catch (const std::exception& e) {
      return failWrap("marshal body", Error(e.what()));
    }
  }
  if (auto ok = http::HttpClient::checkRequest(req); !ok) return failWrap("create request", ok.error());
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  // Without a limit the callback stays unset instead of returning the maximum.
  if (bodyLimit != unlimited) req.bodyLimit = [bodyLimit](int) { return bodyLimit; };
  auto resp = send(req);
  if (!resp) return failWrap("request failed", resp.error());
  return resp;
}

}  // namespace zv::api
