#pragma once
// Finds the text of a message's top-level "body" when it can be read as it
// lies in the message: a JSON string of printable ASCII without escapes
// (Base64 always is). Put back as "", the rest of the message is the same
// document but for that one string.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zv::wire {

struct LiftedBody {
  std::size_t begin = 0;  // the string's opening quote
  std::size_t end = 0;    // just past its closing quote
  std::string_view text;  // between the quotes
};

// Nothing when `raw` is not an object, when its top level has no "body" or
// more than one, when a top-level key holds an escape (it might spell
// "body"), or when the body is not such a string; the message is then read
// the ordinary way, which also decides every error.
std::optional<LiftedBody> liftPlainBody(std::string_view raw);

// How many bytes from `p` on are plain string text, up to the first quote,
// backslash, control character or byte outside ASCII.
std::size_t plainTextLength(const char* p, std::size_t n);

}  // namespace zv::wire
