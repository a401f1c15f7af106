#include "base/command_line.h"

namespace zv {

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one needs
    // a partner, and the quote its own backslash.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // The closing quote follows: double the trailing backslashes.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace zv
