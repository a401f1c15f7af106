/*
 * Tries the trimmed, lower-cased filter against name and ID, then slug against slug.
 */
#include "base/endpoint_match.h"
#include "base/text.h"

#include <cctype>

namespace zv {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string endpointSlug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      // Written only once another letter or digit follows, so leading and trailing gaps leave no
      // dash.
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      gap = true;
    }
  }
  return out;
}

bool endpointMatches(std::string_view wanted, std::string_view name, std::string_view id) {
  const std::string w = asciiLower(trimmed(wanted));
  // A blank filter matches every endpoint.
  if (w.empty()) return true;
  if (asciiLower(name) == w || asciiLower(id).starts_with(w)) return true;
  const std::string ws = endpointSlug(w), ns = endpointSlug(name);
  // A filter of punctuation alone has an empty slug, which would equal that of a like name.
  return !ws.empty() && (ns == ws || ns.starts_with(ws + "-"));
}

}  // namespace zv
