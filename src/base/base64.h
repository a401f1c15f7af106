#pragma once
// Base64 as the relay uses it: standard alphabet with padding (CR and LF
// ignored while decoding) for bodies and keys, URL-safe without padding for
// the parts of a JWT.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required; CR and LF are skipped.
Result<std::string> base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64URLEncode(std::string_view bytes);
// URL-safe alphabet, no padding allowed.
Result<std::string> base64URLDecode(std::string_view text);

}  // namespace zv
