#include "base/path.h"

#include <vector>

#include "base/platform.h"

namespace zv {

std::string cleanPath(std::string_view path) {
  const char sep = platform::pathSeparator();
  if (path.empty()) return ".";
  bool rooted = path.front() == sep || path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && path[j] != sep && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += platform::pathSeparator();
    joined += part;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  auto pos = path.find_last_of(std::string{platform::pathSeparator(), '/'});
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, pos));
}

}  // namespace zv
