/*
 * Decides from a name alone whether a header or query parameter is secret, and blanks such
 * parameters in a path or URL. Names are lowercased, then compared with whole names, prefixes or
 * suffixes, and fragments found anywhere. Query names are also percent-decoded first, and the
 * redaction puts that check to each pair in turn.
 */
#include "base/secret_names.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace zv {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isSecretHeaderName(std::string_view name) {
  // Names the patterns below would miss: x-auth, for one, has no hyphen after "auth".
  static constexpr std::array<std::string_view, 5> exact = {"authorization", "proxy-authorization", "cookie",
                                                            "set-cookie", "x-auth"};
  const std::string n = asciiLower(name);
  if (std::find(exact.begin(), exact.end(), n) != exact.end()) return true;
  // "-auth-" as a word inside the name, and "auth-" leading it (Auth-Key).
  if (n.starts_with("auth-") || n.find("-auth-") != std::string::npos) return true;
  return containsAny(n, {"secret", "token", "signature", "hmac", "api-key", "apikey", "api_key", "access-key",
                         "access_key", "password", "passwd", "private", "session", "credential"});
}

bool isSecretQueryName(std::string_view name) {
  // Decoding comes before lowercasing, so an escaped capital is folded too: %54oken becomes Token,
  // then token.
  const std::string n = asciiLower(queryUnescape(name));
  // These words are too short to search for anywhere: "key" inside "monkey" must not match, while
  // sort_key does through its suffix.
  if (n == "key" || n == "sig" || n == "pwd" || n == "auth") return true;
  if (n.ends_with("_key") || n.ends_with("-key") || n.ends_with("_sig") || n.ends_with("-sig")) return true;
  return containsAny(n, {"token", "secret", "password", "passwd", "signature", "apikey", "api_key", "api-key",
                         "access_key", "access-key", "private", "session", "credential", "hmac"});
}

// Cannot fail: a % without two hex digits after it is copied as it stands, so a malformed name
// still gets checked.
std::string queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string redactQuery(std::string_view pathOrURL) {
  const std::size_t q = pathOrURL.find('?');
  if (q == std::string_view::npos) return std::string(pathOrURL);
  // Searched from the ? onwards; the fragment is cut off here and appended unchanged at the end.
  const std::size_t hash = pathOrURL.find('#', q);
  const std::string_view query = pathOrURL.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(pathOrURL.substr(0, q + 1));
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    // Only the name is decoded, and only for the check; the output keeps its original spelling.
    // ?token=x&b=1 becomes ?token=[redacted]&b=1.
    if (eq != std::string_view::npos && isSecretQueryName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(redactedText);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(pathOrURL.substr(hash));
  return out;
}

}  // namespace zv
