#pragma once
// Hexadecimal digits: bytes as lower-case hex text, and one digit's value.

#include <string>
#include <string_view>

namespace zv {

// Two lower-case digits per byte.
std::string hexLower(std::string_view bytes);
// 0 to 15 for a hex digit of either case; -1 for anything else.
int hexDigitValue(char c);

}  // namespace zv
