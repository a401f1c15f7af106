/*
 * Checks, normalises and trims header text byte by byte with fixed ASCII tests, so the process
 * locale has no influence on the result.
 */
#include "base/headers.h"

#include <string_view>

namespace zv {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A letter is upper-cased at the start and right after a hyphen, and lower-cased elsewhere:
    // "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

// The result views the caller's buffer, which must outlive it; all-blank input gives an empty
// view.
std::string_view trimASCIISpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zv
