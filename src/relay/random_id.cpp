/*
 * Draws bytes from OpenSSL's generator and shapes 16 of them into a UUID by overwriting the
 * version and variant bits.
 */
#include "relay/random_id.h"

#include "base/hex.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace zv::relay {

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("zendrova-relay: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string newID() {
  std::string b = randomBytes(16);
  // Keeps the low half of the byte: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace zv::relay
