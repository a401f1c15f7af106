#include "inspect/random_token.h"

#include <array>
#include <cstdlib>

#include <openssl/rand.h>

#include "base/hex.h"
#include "base/base64.h"

namespace zv::inspect {

namespace {

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> bytes{};
  // Without a working generator there is no safe token to hand out.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return bytes;
}

}  // namespace

std::string newRunToken() {
  auto bytes = randomBytes<32>();
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string newNonce() {
  auto bytes = randomBytes<16>();
  // The length is passed explicitly because random bytes may include zeros.
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zv::inspect
