#pragma once
// The keyed digests the schemes use and the comparisons that keep their
// timing independent of the bytes compared.

#include <initializer_list>
#include <string>
#include <string_view>

namespace zv::signature {

enum class Algorithm { sha256, sha1 };

// The raw HMAC of `data` under `key`; empty only if OpenSSL itself fails.
std::string hmac(Algorithm algorithm, std::string_view key, std::string_view data);
// The same over the parts one after another, as if joined: a body of a
// megabyte is never copied to put a timestamp in front of it.
std::string hmac(Algorithm algorithm, std::string_view key, std::initializer_list<std::string_view> parts);

std::string hexLower(std::string_view bytes);

// Equal texts, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);
// Equal texts, in time that depends on neither their bytes nor the length
// of `secret` (a token compared with a stored secret): the digests are
// compared instead.
bool secretEqual(std::string_view given, std::string_view secret);

}  // namespace zv::signature
