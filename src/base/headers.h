#pragma once
// HTTP header names in canonical form, as Go's net/http writes them.

#include <string>
#include <string_view>

namespace zv {

// "content-type" -> "Content-Type". A name holding a character that is not
// allowed in a header token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True for a non-empty name made only of characters allowed in a token.
bool isHeaderToken(std::string_view name);

// `text` without blanks, tabs, carriage returns and line feeds at either
// end, as header lines are trimmed.
std::string_view trimASCIISpace(std::string_view text);

}  // namespace zv
