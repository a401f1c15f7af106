/*
 * Turns the words of a command line into flag values, stored in the command itself, and a list of
 * positional words. parseFlags looks up each flag and finds its value, and setValue converts the
 * text by the flag's type, with parseGoInt and parseGoBool for numbers and booleans. The first
 * error ends the parse, and flags set before it keep their new values. Nothing is reset between
 * parses, so parsing twice into one command adds to its array flags. flagTakesNextWord only asks
 * about a flag and changes nothing.
 */
#include "cmdline/flag_parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace zv::cmdline {

// Takes off the sign, then the base prefix, then adds up the digits: "0x1F" gives 31, "017" gives
// 15 and "-0b101" gives -5. Errors quote the text as it was passed in.
Result<std::int64_t> parseGoInt(const std::string& text) {
  auto syntax = [&] { return fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", goQuote(text))); };
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The length test keeps a plain "0" as a decimal zero.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X" works like "0x"; digits
    // have the bit already.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'b') base = 2;
    else if (p == 'o') base = 8;
    else base = 8;
    // A bare leading zero is one character, the lettered prefixes are two: "017" leaves "17" in
    // base 8, 1 * 8 + 7 = 15.
    s.erase(0, base == 8 && p != 'o' ? 1 : 2);
  }
  // Go allows underscores between digits only with a base prefix.
  if (base != 10) {
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return syntax();
        continue;
      }
      digits += s[i];
    }
    s = digits;
  }
  // Catches empty text, a lone sign and a prefix without digits, such as "0x".
  if (s.empty()) return syntax();
  // The negative range reaches one further than the positive, to 2^63.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return syntax();
    if (d >= static_cast<unsigned>(base)) return syntax();
    // Tests before multiplying, so value never wraps. At 922337203685477580 in base 10 with the
    // positive limit, a next digit 7 still fits, but 8 lowers the quotient to 922337203685477579
    // and counts as overflow. The scan goes on after that, so a bad character further along is
    // reported as a syntax error instead.
    if (!overflow && value > (limit - d) / static_cast<unsigned>(base)) overflow = true;
    if (!overflow) value = value * static_cast<unsigned>(base) + d;
  }
  if (overflow) return fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", goQuote(text)));
  // 2^63 doesn't fit in int64_t, so the lowest value can't be made by negating and is returned
  // directly.
  if (neg) return value == limit ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

Result<bool> parseGoBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", goQuote(text)));
}

namespace {

std::string flagDisplayName(const Flag& f) {
  if (f.shorthand != 0) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// Stores nothing when the conversion fails, so the flag keeps its value and its changed mark. A
// repeated flag overwrites the earlier value, except for StringArray, which appends.
Result<void> setValue(Flag& f, const std::string& value) {
  auto invalid = [&](const Error& e) {
    return fail(fmt::format("invalid argument {} for {} flag: {}", goQuote(value), goQuote(flagDisplayName(f)),
                            e.message()));
  };
  switch (f.type) {
    case Flag::Type::Bool: {
      auto b = parseGoBool(value);
      if (!b) return invalid(b.error());
      f.boolValue = *b;
      break;
    }
    case Flag::Type::Int: {
      auto n = parseGoInt(value);
      if (!n) return invalid(n.error());
      f.intValue = *n;
      break;
    }
    case Flag::Type::String:
      f.stringValue = value;
      break;
    case Flag::Type::StringArray:
      f.arrayValue.push_back(value);
      break;
  }
  f.changed = true;
  return {};
}

// Go's %q of a single byte: 'x'.
std::string quoteChar(char c) {
  std::string q = goQuote(std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

bool flagTakesNextWord(Command& cmd, const std::string& word) {
  // A bundle such as "-fn" gives false, since only two-character words are looked up as
  // shorthands. Unknown flags give false too.
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (word.starts_with("--")) {
    f = cmd.findFlag(word.substr(2));
  } else if (word.size() == 2) {
    f = cmd.findShorthand(word[1]);
  }
  return f != nullptr && f->type != Flag::Type::Bool;
}

Result<ParsedFlags> parseFlags(Command& cmd, const std::vector<std::string>& args) {
  ParsedFlags out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "--" itself is dropped, and what follows is positional even if it looks like a flag.
      out.positional.insert(out.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // An empty word and a lone "-" are positional.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // Splits at the first "=", so "--label=a=b" gives the value "a=b". "--name=" gives an empty
      // value, which the optional keeps apart from no value at all.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help") {
        if (value) {
          auto b = parseGoBool(*value);
          if (!b) {
            return fail(fmt::format("invalid argument {} for \"-h, --help\" flag: {}", goQuote(*value),
                                    b.error().message()));
          }
          // A later --help=false doesn't take back an earlier request.
          out.helpRequested = out.helpRequested || *b;
        } else {
          out.helpRequested = true;
        }
        continue;
      }
      Flag* f = cmd.findFlag(name);
      if (f == nullptr) return fail("unknown flag: --" + name);
      if (!value) {
        // A Bool never takes the next word: in `--json false` the "false" is positional.
        if (f->type == Flag::Type::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is taken even if it starts with a dash, so `--port -1` sets -1.
          value = args[++i];
        } else {
          return fail("flag needs an argument: " + a);
        }
      }
      if (auto r = setValue(*f, *value); !r) return fail(r.error());
      continue;
    }
    // One or more one-letter flags: -fn5, -n 5, -n=5.
    std::string shorts = a.substr(1);
    // In "-fn5", with f a Bool and n an Int, f becomes true and n takes the rest, "5". Setting k
    // to the length ends the loop once the rest has been used.
    for (std::size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      if (c == 'h') {
        out.helpRequested = true;
        continue;
      }
      Flag* f = cmd.findShorthand(c);
      if (f == nullptr) return fail(fmt::format("unknown shorthand flag: {} in -{}", quoteChar(c), shorts));
      std::string rest = shorts.substr(k + 1);
      std::string value;
      // Tested before the type, so "-f=false" can turn a Bool off.
      if (!rest.empty() && rest[0] == '=') {
        value = rest.substr(1);
        k = shorts.size();
      } else if (f->type == Flag::Type::Bool) {
        value = "true";
      } else if (!rest.empty()) {
        value = rest;
        k = shorts.size();
      } else if (i + 1 < args.size()) {
        // Also moves the outer loop on, so the value isn't parsed again as a word of its own.
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: {} in -{}", quoteChar(c), shorts));
      }
      if (auto r = setValue(*f, value); !r) return fail(r.error());
    }
  }
  return out;
}

}  // namespace zv::cmdline
