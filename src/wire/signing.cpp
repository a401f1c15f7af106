/*
 * Signs outgoing tunnel messages and checks the signatures of incoming ones, both through
 * computeHMAC, so the two sides cannot drift apart. Signing draws a nonce, takes the time and
 * returns an envelope, which signMessageWith copies into a key/value message. Checking reads the
 * same fields from the message, tests the time, then recomputes the signature and compares. The
 * variants without a time or random source fill in the system clock and OpenSSL's generator.
 */
#include "wire/signing.h"

#include <array>
#include <chrono>
#include <climits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace zv::wire {

namespace {

// The high half of a byte comes first: 0x4F gives "4f".
std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::int64_t unixNow() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

bool secureRandom(std::span<std::uint8_t> out) {
  // RAND_bytes reports success with exactly 1; 0 and -1 are both failures.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

std::string sessionKeyFingerprint(std::string_view key) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A failed digest gives an empty fingerprint; the length test guards the first(4) below.
  if (EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len < 4) return "";
  return lowerHex(std::span(digest).first(4));
}

std::string computeHMAC(std::string_view key, std::string_view type, std::string_view nonce, std::int64_t ts) {
  // HMAC takes the key length as an int, so a longer key would be cut to a wrong length by the
  // cast below.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return "";
  std::string data;
  // 20 characters hold the longest 64-bit number, "-9223372036854775808".
  data.reserve(type.size() + nonce.size() + 20);
  // The parts are joined without separators: type "ping", nonce "ab" and ts 7 are signed as
  // "pingab7".
  data.append(type).append(nonce).append(std::to_string(ts));
  // A valid pointer even for an empty key.
  static const std::uint8_t noKey = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&noKey) : key.data();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr ||
      len != 32) {
    return "";
  }
  return lowerHex(std::span(mac).first(len));
}

Result<std::optional<signingEnvelope>> signingEnvelopeFor(std::string_view type, std::string_view key,
                                                          std::int64_t now, const randomSource& random) {
  // A successful result that holds nothing means "send unsigned", which callers must tell apart
  // from a failure.
  if (key.empty()) return std::nullopt;
  // 16 random bytes become a nonce of 32 characters. The signature covers that text, not the raw
  // bytes.
  std::array<std::uint8_t, 16> raw{};
  if (!random(raw)) return fail("sign message: secure random source failed");
  signingEnvelope env;
  env.nonce = lowerHex(raw);
  env.ts = now;
  env.sig = computeHMAC(key, type, env.nonce, now);
  if (env.sig.empty()) return fail("sign message: HMAC computation failed");
  return env;
}

Result<std::optional<signingEnvelope>> signingEnvelopeFor(std::string_view type, std::string_view key) {
  return signingEnvelopeFor(type, key, unixNow(), secureRandom);
}

Result<void> signMessageWith(keyValueMessage& msg, std::string_view key, std::int64_t now,
                             const randomSource& random) {
  std::string type;
  // A missing or non-string type is signed as empty text.
  if (auto it = msg.find("type"); it != msg.end() && it->second.is_string()) type = it->second.get<std::string>();
  auto env = signingEnvelopeFor(type, key, now, random);
  if (!env) return fail(env.error());
  if (!*env) return {};
  // The envelope is complete by now, so no failure can leave the message half signed. Earlier
  // values under these keys are replaced.
  msg["nonce"] = std::move((*env)->nonce);
  msg["ts"] = (*env)->ts;
  msg["sig"] = std::move((*env)->sig);
  return {};
}

Result<void> signMessage(keyValueMessage& msg, std::string_view key) {
  return signMessageWith(msg, key, unixNow(), secureRandom);
}

bool verifyIncomingMessageAt(std::string_view raw, std::string_view key, std::int64_t now) {
  auto msg = IncomingMessage::parse(raw);
  if (!msg) return false;
  auto fields = msg->signature();
  return fields && verifySignedFieldsAt(*fields, key, now);
}

bool verifySignedFields(const signedFields& fields, std::string_view key) {
  return verifySignedFieldsAt(fields, key, unixNow());
}

// The window reaches both ways and includes its ends: with now at 1000, a ts of 940 or 1060 passes
// this test, while 939 and 1061 fail.
bool verifySignedFieldsAt(const signedFields& f, std::string_view key, std::int64_t now) {
  if (f.sig.empty()) return false;
  // |now - ts| in unsigned arithmetic, so that no extreme value overflows.
  auto distance = f.ts < now ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(f.ts)
                             : static_cast<std::uint64_t>(f.ts) - static_cast<std::uint64_t>(now);
  if (distance > 60) return false;
  std::string want = computeHMAC(key, f.type, f.nonce, f.ts);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // Its running time does not depend on where the bytes differ. The comparison is exact, so
  // uppercase hexadecimal fails.
  if (want.empty() || want.size() != f.sig.size()) return false;
  return CRYPTO_memcmp(want.data(), f.sig.data(), want.size()) == 0;
}

bool verifyIncomingMessage(std::string_view raw, std::string_view key) {
  return verifyIncomingMessageAt(raw, key, unixNow());
}

}  // namespace zv::wire
