/*
 * Converts between a map of names to value lists and a form-encoded query string. Both directions
 * handle & and = themselves and leave the bytes of each name or value to a pair of helpers.
 * Encoding writes one pair per value, while parsing skips a pair it cannot read and carries on.
 */
#include "base/query_form.h"

#include "base/hex.h"

namespace zv {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns false on a % without two hex digits after it; `out` may then be half filled. %41 gives 4
// * 16 + 1 = 65, the letter A.
bool queryUnescape(const std::string& s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

}  // namespace

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(v);
    }
  }
  return out;
}

QueryValues parseQuery(const std::string& raw) {
  QueryValues out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(start, end - start);
    start = end + 1;
    // Checked before decoding, so a raw ; drops the pair but %3B passes.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string name, value;
    // Without an =, `eq` is npos: the whole pair becomes the name and the value stays empty.
    if (!queryUnescape(pair.substr(0, eq), name)) continue;
    if (eq != std::string::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    out[name].push_back(value);
  }
  return out;
}

}  // namespace zv
