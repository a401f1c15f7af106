/*
 * Checks passwords and refresh tokens against the store and hands out token pairs. login and
 * refresh differ in how they find the user and then share issue, which signs the access token and
 * stores the digest of a new refresh token. authenticate needs no session lookup: it relies on the
 * signature, the expiry and the tenant in the token. Times come from one replaceable clock in Unix
 * seconds.
 */
#include "relay/auth_service.h"

#include <array>

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/base64.h"
#include "base/time.h"
#include "relay/jwt.h"
#include "relay/password.h"
#include "relay/random_id.h"

namespace zv::relay {

namespace {

std::int64_t systemNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

AuthFailure refused(std::string message) { return AuthFailure{false, std::move(message)}; }
AuthFailure broken(const Error& e) { return AuthFailure{true, e.message()}; }

// Spends about as long as a real check, so that a wrong e-mail and a wrong
// password cannot be told apart by the time the answer takes.
void checkAgainstDummy(const std::string& password) {
  // Hashed once, with the default iteration count, so that later calls pay for the verification
  // alone.
  static const std::string dummy = hashPassword("not a password");
  (void)verifyPassword(password, dummy);
}

}  // namespace

std::string refreshTokenDigest(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

AuthService::AuthService(Store& store, std::chrono::seconds accessTTL, std::chrono::seconds refreshTTL, Clock clock)
    : store_(store), accessTTL_(accessTTL), refreshTTL_(refreshTTL), clock_(clock ? std::move(clock) : systemNow) {}

std::expected<TokenPair, AuthFailure> AuthService::login(const std::string& email, const std::string& password) {
  auto user = store_.userByEmail(email);
  // Two levels: the outer one fails when the store does, the inner one is empty when no user has
  // this e-mail.
  if (!user) return std::unexpected(broken(user.error()));
  if (!*user) {
    checkAgainstDummy(password);
    return std::unexpected(refused("invalid email or password"));
  }
  // The same message as for an unknown e-mail, so the answer does not tell which part was wrong.
  if (!verifyPassword(password, (*user)->PasswordHash)) return std::unexpected(refused("invalid email or password"));
  return issue((*user)->ID);
}

std::expected<TokenPair, AuthFailure> AuthService::refresh(const std::string& refreshToken) {
  // The store knows digests, so the presented token is hashed before the lookup. The current time
  // lets it turn down an expired one.
  auto user = store_.useRefreshToken(refreshTokenDigest(refreshToken), now());
  if (!user) return std::unexpected(broken(user.error()));
  if (!*user) return std::unexpected(refused("invalid or expired refresh token"));
  return issue(**user);
}

std::expected<TokenPair, AuthFailure> AuthService::issue(const std::string& userID) {
  // One clock reading serves both tokens: with issued = 1000 and an access TTL of 900 s, "exp" is
  // 1900.
  const std::int64_t issued = now();
  const std::int64_t expires = issued + accessTTL_.count();
  ordered_json claims{{"sub", userID}, {"tid", store_.tenantID()}, {"iat", issued}, {"exp", expires}};
  TokenPair pair;
  pair.AccessToken = signJWT(claims, store_.tokenSecret());
  pair.RefreshToken = base64URLEncode(randomBytes(32));
  pair.ExpiresAt = formatRFC3339UTC(std::chrono::system_clock::time_point(std::chrono::seconds(expires)));
  // Saved before the pair is returned, so a client does not receive a refresh token that the store
  // failed to record.
  if (auto saved = store_.addRefreshToken(refreshTokenDigest(pair.RefreshToken), userID, issued + refreshTTL_.count());
      !saved) {
    return std::unexpected(broken(saved.error()));
  }
  return pair;
}

std::expected<TokenClaims, AuthFailure> AuthService::authenticate(const std::string& accessToken) const {
  auto claims = verifyJWT(accessToken, store_.tokenSecret(), now());
  if (!claims) return std::unexpected(refused(claims.error().message()));
  TokenClaims out;
  // A good signature is not enough: the token must also name a user and carry this store's tenant
  // ID.
  if (!FieldReader(*claims, "token").text("sub", out.UserID).text("tid", out.TenantID).ok() || out.UserID.empty() ||
      out.TenantID != store_.tenantID()) {
    return std::unexpected(refused("token not valid for this relay"));
  }
  return out;
}

}  // namespace zv::relay
