#pragma once
// The standard reason phrase of an HTTP status ("OK", "Not Found"), for
// views and exports: answers are recorded by their code alone.

#include <string_view>

namespace zv {

// Empty for a code without a registered phrase.
std::string_view reasonPhrase(int status);

}  // namespace zv
