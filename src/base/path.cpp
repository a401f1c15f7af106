#include "base/path.h"

#include <vector>

#include "base/platform/platform.h"

namespace zv {

namespace {

bool isSeparator(char c) { return c == platform::pathSeparator() || c == '/'; }

bool windowsPaths() { return platform::pathSeparator() == '\\'; }

// Length of the leading volume name of a Windows path: "C:" (a drive) or
// "\\server\share" (UNC, either slash); 0 for anything else and on POSIX.
std::size_t volumeNameLen(std::string_view path) {
  if (!windowsPaths()) return 0;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() < 5 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2])) return 0;
  // Server name up to the next separator, then the share name up to the one after.
  std::size_t n = 3;
  while (n < path.size() && !isSeparator(path[n])) ++n;
  if (n + 1 >= path.size() || isSeparator(path[n + 1])) return 0;
  ++n;
  while (n < path.size() && !isSeparator(path[n])) ++n;
  return n;
}

// The volume name in the platform's own separator.
std::string nativeVolume(std::string_view volume) {
  std::string out(volume);
  for (char& c : out) {
    if (c == '/') c = platform::pathSeparator();
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const char sep = platform::pathSeparator();
  const std::size_t volLen = volumeNameLen(path);
  const std::string volume = nativeVolume(path.substr(0, volLen));
  path.remove_prefix(volLen);
  if (path.empty()) {
    // A UNC share stands for its root; a bare drive for its current folder.
    if (volLen > 2) return volume;
    return volume + ".";
  }
  bool rooted = isSeparator(path.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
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
  if (out.empty()) out.push_back('.');
  return volume + out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    // After a bare drive ("C:") the next part stays relative to that
    // drive's current folder, as Windows reads "C:x".
    const bool afterBareDrive = windowsPaths() && joined.size() == 2 && volumeNameLen(joined) == 2;
    if (!joined.empty() && !afterBareDrive) joined += platform::pathSeparator();
    joined += part;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const std::size_t volLen = volumeNameLen(path);
  std::size_t pos = path.size();
  while (pos > volLen && !isSeparator(path[pos - 1])) --pos;
  if (pos == volLen) {
    // No separator after the volume name: a UNC share is its own folder, a
    // bare drive name stands for that drive's current folder.
    if (volLen == 0) return ".";
    return volLen > 2 ? std::string(path) : std::string(path.substr(0, volLen)) + ".";
  }
  --pos;  // the last separator
  // The root keeps its separator: "/", "C:\", "\\server\share\".
  if (pos == volLen) return std::string(path.substr(0, pos + 1));
  return std::string(path.substr(0, pos));
}

}  // namespace zv
