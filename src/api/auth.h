#pragma once
// Logging in with e-mail and password, and reading the tenant from an
// access token. (The token refresh is APIClient::RefreshToken.)

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "api/credential_store.h"
#include "api/credentials.h"

namespace zv::api {

// How much of the log-in answer is read.
inline constexpr std::size_t loginAnswerLimit = 8192;

// Logs in at serverURL (the default URL when empty), saves the new
// Credentials to `store` (carrying over the stored daemon ID) and returns them.
Result<Credentials> Login(std::string_view serverURL, std::string_view email, std::string_view password,
                          CredentialStore& store);

// The `tid` claim of a JWT's payload; empty when the token is not three
// dot-separated parts, the payload is not unpadded base64url, or it is not
// a JSON object with a string `tid`.
std::string extractTenantIDFromJWT(std::string_view token);

// The three members of a log-in or refresh answer's `data` object.
struct TokenAnswer {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;
};
// Reads a token answer ({"data":{...}}) from a parsed JSON value; a value of
// the wrong type is an error, unknown members are ignored.
Result<TokenAnswer> readTokenAnswer(const json& value);

}  // namespace zv::api
