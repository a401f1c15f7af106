/*
 * Computes HMACs and SHA-256 digests with OpenSSL, writes bytes as hexadecimal and compares
 * signatures and tokens. Both forms of hmac end in the one that feeds the message part by part,
 * and a failure at any step yields an empty string. The comparisons refuse empty input, so a
 * failed computation can never pass for a match.
 */
#include "signature/mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <memory>

namespace zv::signature {

std::string hmac(Algorithm algorithm, std::string_view key, std::initializer_list<std::string_view> parts) {
  // Fetched once: looking the algorithm up costs more than a small HMAC.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return {};
  // Owned by a unique_ptr so that every early return below frees the context.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  if (!ctx) return {};
  char digest[16];
  // OpenSSL's parameter constructor takes a non-const char pointer, hence a writable copy of the
  // name; the length 0 passed with it means "measure the string".
  std::snprintf(digest, sizeof digest, "%s", algorithm == Algorithm::sha1 ? "SHA1" : "SHA256");
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is still a key: OpenSSL wants a non-null pointer for it.
  static const unsigned char none = 0;
  const auto* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) return {};
  for (std::string_view part : parts) {
    // An empty part adds nothing to the message, and its data pointer may be null, so it is
    // skipped.
    if (!part.empty() && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) {
      return {};
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) return {};
  // Only len bytes are digest, 20 for SHA-1 and 32 for SHA-256; the rest of the buffer is padding.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string hmac(Algorithm algorithm, std::string_view key, std::string_view data) {
  // The braces select the overload that takes a list; without them this function would call
  // itself.
  return hmac(algorithm, key, {data});
}

std::string hexLower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index outside the table; byte 0xAF gives 10 and 15, so
  // "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secretEqual(std::string_view given, std::string_view secret) {
  auto digest = [](std::string_view s) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int len = 0;
    // A failed digest becomes an empty string, which constantTimeEqual rejects even against
    // another empty one.
    if (EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) len = 0;
    return std::string(reinterpret_cast<const char*>(d.data()), len);
  };
  // Without the first test an empty token would match an empty secret, as their digests are equal.
  return !secret.empty() && constantTimeEqual(digest(given), digest(secret));
}

}  // namespace zv::signature
