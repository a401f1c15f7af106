#include "wire/signing.h"

#include <array>
#include <chrono>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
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

// Nonces are drawn from one block of random bytes, refilled when used up:
// one call into the random source for many messages, not one each. Bytes
// handed out are wiped from the block.
//
// Neither this nor the HMAC contexts below are thread_local: with MinGW-w64,
// a thread-local object's destructor may run after the thread's emulated
// thread-local storage has been freed, so a thread that signed and then
// ended (a ping's, a replay's) could crash the program as it ended.
bool secureRandom(std::span<std::uint8_t> out) {
  constexpr std::size_t blockSize = 4096;
  struct Block {
    std::array<std::uint8_t, blockSize> bytes{};
    std::size_t used = blockSize;
    ~Block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
  static std::mutex mu;
  static Block block;
  if (out.size() > blockSize) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  std::lock_guard lock(mu);
  if (blockSize - block.used < out.size()) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(blockSize)) != 1) return false;
    block.used = 0;
  }
  std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
  OPENSSL_cleanse(block.bytes.data() + block.used, out.size());
  block.used += out.size();
  return true;
}

// An HMAC-SHA256 context keyed once and then reset for each message: keying
// hashes the key into the inner and outer pads, and fetching the algorithm
// walks the provider tables; neither needs doing per message. Kept for the
// key it was last used with, which is the connection's session key, and
// lent to one signing or check at a time (they run on several threads).
class KeyedHMAC {
 public:
  ~KeyedHMAC() {
    forget();
    EVP_MAC_free(mac_);
  }

  // Null when the crypto library fails.
  EVP_MAC_CTX* forKey(std::string_view key) {
    if (ctx_ != nullptr && key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0) {
      if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1) return ctx_;
    }
    forget();
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return nullptr;
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // A valid pointer even for an empty key.
    static const unsigned char noKey = 0;
    const auto* keyBytes = key.empty() ? &noKey : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx_, keyBytes, key.size(), params) != 1) {
      forget();
      return nullptr;
    }
    key_.assign(key);
    return ctx_;
  }

 private:
  void forget() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  EVP_MAC* mac_ = nullptr;  // fetched once: it does not depend on the key
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

// The contexts not lent out; as many stay as were ever lent at once.
class KeyedHMACs {
 public:
  class Lease {
   public:
    explicit Lease(KeyedHMACs& from) : from_(from), keyed_(from.take()) {}
    ~Lease() { from_.give(std::move(keyed_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    KeyedHMAC& operator*() { return *keyed_; }

   private:
    KeyedHMACs& from_;
    std::unique_ptr<KeyedHMAC> keyed_;
  };

  // Never destroyed: a context freed after the crypto library's own clean-up
  // at exit would crash, and the process's end frees them.
  static KeyedHMACs& shared() {
    static auto* all = new KeyedHMACs;
    return *all;
  }

 private:
  std::unique_ptr<KeyedHMAC> take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::make_unique<KeyedHMAC>();
    auto keyed = std::move(idle_.back());
    idle_.pop_back();
    return keyed;
  }
  void give(std::unique_ptr<KeyedHMAC> keyed) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(keyed));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<KeyedHMAC>> idle_;
};

}  // namespace

std::string sessionKeyFingerprint(std::string_view key) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A failed digest gives an empty fingerprint; the length test guards the first(4) below.
  if (EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len < 4) return "";
  return lowerHex(std::span(digest).first(4));
}

std::string computeHMAC(std::string_view key, std::string_view type, std::string_view nonce, std::int64_t ts) {
  KeyedHMACs::Lease keyed(KeyedHMACs::shared());
  EVP_MAC_CTX* ctx = (*keyed).forKey(key);
  if (ctx == nullptr) return "";
  char digits[24];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), ts);
  if (ec != std::errc{}) return "";
  auto feed = [ctx](const void* p, std::size_t n) {
    return n == 0 || EVP_MAC_update(ctx, static_cast<const unsigned char*>(p), n) == 1;
  };
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  std::size_t len = 0;
  if (!feed(type.data(), type.size()) || !feed(nonce.data(), nonce.size()) ||
      !feed(digits, static_cast<std::size_t>(end - digits)) || EVP_MAC_final(ctx, mac.data(), &len, mac.size()) != 1 ||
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
