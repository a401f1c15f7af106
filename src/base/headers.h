#pragma once
// HTTP header names in canonical form, as Go's net/http writes them.

#include <string>
#include <string_view>

namespace zv {

// "content-type" -> "Content-Type". A name holding a character that is not
// allowed in a header token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace zv
