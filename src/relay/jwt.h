#pragma once
// Access tokens: JSON Web Tokens signed with HMAC-SHA256 (HS256).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zv::relay {

// "header.payload.signature" for the given claims.
std::string signJWT(const ordered_json& claims, std::string_view secret);

// The claims of a token signed with `secret` whose "exp" (Unix seconds) lies
// after `now`. Only the HS256 algorithm is accepted.
Result<json> verifyJWT(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace zv::relay
