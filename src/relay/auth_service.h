#pragma once
// Logins, token refresh and the check of access tokens, on top of the store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.h"
#include "relay/records.h"
#include "relay/store.h"

namespace zv::relay {

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;  // of the access token, RFC 3339
};

// Who an access token belongs to.
struct TokenClaims {
  std::string UserID;
  std::string TenantID;
};

// Why a request was refused: wrong credentials (401) or a store failure.
struct AuthFailure {
  bool storeFailed = false;
  std::string message;
};

class AuthService {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  AuthService(Store& store, std::chrono::seconds accessTTL, std::chrono::seconds refreshTTL, Clock clock = {});

  std::expected<TokenPair, AuthFailure> login(const std::string& email, const std::string& password);
  // Trades a refresh token for a new pair; the old refresh token is spent.
  std::expected<TokenPair, AuthFailure> refresh(const std::string& refreshToken);
  // Checks signature and expiry of an access token.
  std::expected<TokenClaims, AuthFailure> authenticate(const std::string& accessToken) const;

  std::int64_t now() const { return clock_(); }

 private:
  std::expected<TokenPair, AuthFailure> issue(const std::string& userID);

  Store& store_;
  std::chrono::seconds accessTTL_, refreshTTL_;
  Clock clock_;
};

// The SHA-256 digest of a refresh token, as hexadecimal: what the store keeps.
std::string refreshTokenDigest(const std::string& token);

}  // namespace zv::relay
