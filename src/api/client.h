#pragma once
// The authenticated REST client of the relay server: requests with the
// stored access token, and a token refresh that updates the caller's own
// Credentials record.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "api/credential_store.h"
#include "api/credentials.h"
#include "http/http_client.h"

namespace zv::api {

// Fills a destination from an answer's JSON; its error is reported as
// "decode response: <error>".
using Decoder = std::function<Result<void>(const json&)>;

// Sends one request and returns its answer; a stand-in for the network lets
// tests answer requests in-process.
using Transport = std::function<Result<http::HttpResponse>(const http::HttpRequest&)>;

class APIClient {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  // How much of an error answer is quoted in "API error (%d): %s".
  static constexpr std::size_t errorBodyLimit = 4096;

  // Server URL; request paths are appended to it as they are.
  std::string baseURL;
  // The record the client was made from, not a copy: RefreshToken updates
  // it in place. Null for a client without credentials. When the client
  // loaded the record itself, it owns it; otherwise the caller's record
  // must outlive the client.
  Credentials* creds = nullptr;
  // Where a refreshed login is saved; null for a client without credentials.
  CredentialStore* store = nullptr;
  // One per client; a 30-second limit per request.
  http::HttpClient httpClient;
  // When set, requests go here instead of to httpClient.
  Transport transport;

  APIClient() = default;
  APIClient(APIClient&&) noexcept = default;
  APIClient& operator=(APIClient&&) noexcept = default;

  // GET baseURL+path with the access token. A 401 answer refreshes the token
  // and repeats the request once; a second 401, or a failed refresh, ends in
  // "session expired; please run 'zendrova login' again". Below 400 the
  // answer's first JSON value goes to `decode` (nothing is read without one);
  // 400 and above fail with "API error (%d): %s" quoting at most 4096 bytes.
  Result<void> Get(std::string_view path, const Decoder& decode = nullptr);
  // The same, keeping the whole decoded value.
  Result<void> Get(std::string_view path, json& out);

  // POST baseURL+path with `value` as compact JSON (no body without one),
  // without the access token. Returns the answer whatever its status, with
  // at most `bodyLimit` bytes of its body.
  Result<http::HttpResponse> PostRaw(std::string_view path, const std::optional<ordered_json>& value = std::nullopt,
                               std::size_t bodyLimit = unlimited);

  // Adds "Authorization: Bearer <access token>" when there is a token.
  void setAuthHeader(http::HttpRequest& request) const;

  // Trades the refresh token for new tokens, updates `*creds` and saves it.
  Result<void> RefreshToken();

 private:
  friend Result<APIClient> NewAPIClient(Credentials* creds, CredentialStore& store);
  Result<http::HttpResponse> send(const http::HttpRequest& request) const;
  std::unique_ptr<Credentials> owned_;
};

// The first JSON value of an answer's body; whatever follows it is ignored.
Result<json> decodeFirstJSONValue(std::string_view body);
// The same for a received answer; a body that broke off before a whole
// value arrived fails with the transfer's error.
Result<json> decodeAnswer(const http::HttpResponse& resp);

// A client for `creds` (not copied), saving refreshed tokens to `store`
// (which must outlive it). Without a record, the one `store` holds is used;
// failing that: "not logged in; run 'zendrova login' first: %w".
Result<APIClient> NewAPIClient(Credentials* creds, CredentialStore& store);

// A client without credentials for serverURL (the default URL when empty).
APIClient NewUnauthenticatedClient(std::string_view serverURL);

}  // namespace zv::api
