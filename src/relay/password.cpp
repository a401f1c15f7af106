/*
 * Creates and checks salted password hashes. hashPassword writes scheme, iteration count, salt and
 * hash into one string; verifyPassword takes that string apart, derives a hash from the given
 * password with the stored salt and count, and compares the two. Because the count travels with
 * each hash, a new default leaves older hashes verifiable.
 */
#include "relay/password.h"

#include <charconv>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "relay/random_id.h"

namespace zv::relay {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kHashBytes = 32;
// Hashes from outside the relay cannot make a login take minutes.
constexpr int kMaxIterations = 10'000'000;

std::string derive(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    // The empty result has the wrong size for verifyPassword, so a failed derivation never
    // matches.
    return "";
  }
  return out;
}

// Empty parts are kept: "a$$b" gives "a", "" and "b". The caller can therefore insist on exactly
// four parts.
std::vector<std::string_view> splitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find('$');
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string hashPassword(std::string_view password, int iterations) {
  const std::string salt = randomBytes(16);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64Encode(salt) + "$" +
         base64Encode(derive(password, salt, iterations));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  auto parts = splitDollar(stored);
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The count is checked before derive runs, since it sets how long the derivation takes.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > kMaxIterations) {
    return false;
  }
  auto salt = base64Decode(parts[2]);
  auto want = base64Decode(parts[3]);
  if (!salt || !want || want->size() != kHashBytes) return false;
  const std::string got = derive(password, *salt, iterations);
  // CRYPTO_memcmp does not stop at the first differing byte, so its timing does not show how much
  // matched.
  return got.size() == want->size() && CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace zv::relay
