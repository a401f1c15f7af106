/*
 * Text helpers for quoting strings, lowercasing, counting code points, and writing and reading
 * durations. The quoting and counting functions walk UTF-8 through utf8proc and step over an
 * invalid byte singly, so they always advance. Durations are written with integer arithmetic on
 * nanoseconds but read by summing number and unit pairs in a double.
 */
#include "base/text.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <utf8proc.h>

namespace zv {

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrintable(utf8proc_int32_t r) {
  // The space needs its own test because its category, space separator, is not in the list; other
  // separators such as U+00A0 therefore get escaped.
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // An invalid or cut-off sequence costs one byte, and decoding resumes at the next one.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // `i` moves on before the switch so that each `continue` is already at the next character; the
    // plain copy below has to step back by `n`.
    i += static_cast<std::size_t>(n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r)) {
      out.append(s.substr(i - static_cast<std::size_t>(n), static_cast<std::size_t>(n)));
    } else if (r < ' ' || r == 0x7f) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, like Go's fmtFrac.
std::string fracText(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 directly would overflow, so 1 is added before the negation and
  // again after it, in unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before `u` is printed, since it reduces `u` to the whole part.
    std::string frac = fracText(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // `u` holds whole seconds from here on. 5400 of them leave 0 s and 90 min, then 30 min and 1
    // h: "1h30m0s". Hours are not split into days.
    std::string frac = fracText(u, 9);
    std::uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      std::uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Bytes outside A to Z stay as they are, whatever the locale, so UTF-8 sequences survive and the
// length does not change.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts code points, not visible characters: a combining mark adds one, and so does each invalid
// byte.
std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &r);
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
    ++count;
  }
  return count;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  // The only number accepted without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    // Signs end up here as well, so negative durations are rejected.
    if (n == 0 || text.substr(0, n) == ".") return std::nullopt;
    double value = 0;
    try {
      value = std::stod(std::string(text.substr(0, n)));
    } catch (...) {
      return std::nullopt;
    }
    text.remove_prefix(n);
    const Unit* unit = nullptr;
    // The longest matching unit wins: "5ms" also starts with "m", which would read as 5 minutes
    // and leave a stray "s".
    for (const auto& u : kUnits)
      if (text.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) unit = &u;
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    // Units may come in any order and repeat; "1h30m" adds 3.6e12 and 1.8e12 ns.
    total += value * unit->ns;
  }
  // Just under the int64 maximum of about 9.22e18, because converting a larger double would be
  // undefined. The cast drops fractions of a nanosecond.
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace zv
