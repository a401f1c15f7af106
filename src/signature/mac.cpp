#include "signature/mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace zv::signature {

std::string hmac(Algorithm algorithm, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  const EVP_MD* md = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
  // An empty key is still a key: OpenSSL wants a non-null pointer for it.
  static const unsigned char none = 0;
  const auto* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac.data(), &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secretEqual(std::string_view given, std::string_view secret) {
  auto digest = [](std::string_view s) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int len = 0;
    if (EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) len = 0;
    return std::string(reinterpret_cast<const char*>(d.data()), len);
  };
  return !secret.empty() && constantTimeEqual(digest(given), digest(secret));
}

}  // namespace zv::signature
