#pragma once
// Password hashes as the store keeps them: PBKDF2-HMAC-SHA256 with a random
// salt, written as "pbkdf2-sha256$ITERATIONS$SALT$HASH" (Base64 parts).

#include <string>
#include <string_view>

namespace zv::relay {

inline constexpr int kPasswordIterations = 600000;

std::string hashPassword(std::string_view password, int iterations = kPasswordIterations);
// True when the password matches the stored hash; a malformed hash never matches.
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace zv::relay
