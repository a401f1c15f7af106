#include "api/auth.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "api/client.h"

namespace zv::api {

// An answer without a `data` member succeeds with all three strings empty, so a caller that needs
// a token has to test for it, as Login does.
Result<TokenAnswer> readTokenAnswer(const json& value) {
  TokenAnswer answer;
  FieldReader top(value, "tokenResponse");
  if (auto ok = top.finish(); !ok) return fail(ok.error());
  if (const json* data = top.raw("data")) {
    auto read = FieldReader(*data, "tokenResponse.data")
                    .text("access_token", answer.AccessToken)
                    .text("refresh_token", answer.RefreshToken)
                    .text("expires_at", answer.ExpiresAt)
                    .finish();
    if (!read) return fail(read.error());
  }
  return answer;
}

// Takes the text between the two dots: in "aa.bb.cc" they are at 2 and 5, so substr(3, 2) gives
// "bb". Every failure gives an empty string, so a token in another format does not stop a login.
std::string extractTenantIDFromJWT(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return "";
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return "";
  auto payload = base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return "";
  auto claims = parseJSON(*payload);
  if (!claims) return "";
  std::string tid;
  if (!FieldReader(*claims, "claims").text("tid", tid).ok()) return "";
  return tid;
}

Result<void> APIClient::RefreshToken() {
  if (creds == nullptr || creds->RefreshToken.empty()) return fail("no refresh token available");

  ordered_json body;
  body["refresh_token"] = creds->RefreshToken;
  http::HttpRequest req;
  req.method = "POST";
  req.url = baseURL + "/v1/auth/refresh";
  req.body = toJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  // Only a 200 answer is read.
  req.bodyLimit = [](int status) { return status == 200 ? unlimited : std::size_t{0}; };
  if (auto ok = http::HttpClient::checkRequest(req); !ok) return fail(ok.error());
  auto resp = send(req);
  if (!resp) return fail(resp.error());

  if (resp->status != 200) {
    return fail(fmt::format("refresh failed with status {}", resp->status),
                resp->status == 401 ? Error::Kind::AuthRefused : Error::Kind::Generic);
  }
  auto value = decodeAnswer(*resp);
  if (!value) return fail(value.error());
  auto answer = readTokenAnswer(*value);
  if (!answer) return fail(answer.error());

  creds->AccessToken = answer->AccessToken;
  if (!answer->RefreshToken.empty()) creds->RefreshToken = answer->RefreshToken;
  if (!answer->ExpiresAt.empty()) creds->ExpiresAt = answer->ExpiresAt;
  if (store == nullptr) return fail("no place to save the refreshed login");
  return store->save(*creds);
}

Result<Credentials> Login(std::string_view serverURL, std::string_view email, std::string_view password,
                          CredentialStore& store) {
  APIClient client = NewUnauthenticatedClient(serverURL);

  ordered_json body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  auto resp = client.PostRaw("/v1/auth/login", body, loginAnswerLimit);
  if (!resp) return failWrap("login request failed", resp.error());

  if (resp->status == 401) return fail("invalid email or password", Error::Kind::AuthRefused);
  if (resp->status >= 400) return fail(fmt::format("login failed ({}): {}", resp->status, resp->body));

  // A body that broke off is not reported: what arrived is parsed.
  auto doc = parseJSON(resp->body);
  if (!doc) return failWrap("parse login response", doc.error());
  auto answer = readTokenAnswer(*doc);
  if (!answer) return failWrap("parse login response", answer.error());
  if (answer->AccessToken.empty()) return fail("login failed: empty access token in response");

  Credentials creds;
  creds.AccessToken = answer->AccessToken;
  creds.RefreshToken = answer->RefreshToken;
  creds.ExpiresAt = answer->ExpiresAt;
  creds.TenantID = extractTenantIDFromJWT(answer->AccessToken);
  creds.ServerURL = client.baseURL;
  if (auto previous = store.load()) creds.DaemonID = previous->DaemonID;
  if (auto saved = store.save(creds); !saved) return failWrap("failed to save credentials", saved.error());
  return creds;
}

}  // namespace zv::api
