#pragma once
// Authentication of tunnel messages with the per-connection session key:
// HMAC-SHA256 over the message type, a fresh nonce and the signing time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/incoming_message.h"
#include "wire/protocol.h"

namespace zv::wire {

// The session key's fingerprint shown to the user: the first 4 bytes of its
// SHA-256 digest as 8 lowercase hexadecimal characters.
std::string sessionKeyFingerprint(std::string_view key);

// HMAC-SHA256 keyed with `key` over type, nonce and the decimal text of ts,
// as 64 lowercase hexadecimal characters. Empty only if the crypto library
// itself fails, which matches no signature.
std::string computeHMAC(std::string_view key, std::string_view type, std::string_view nonce, std::int64_t ts);

// Adds "nonce", "ts" and "sig" to the message; does nothing when `key` is
// empty. Fails, leaving the message unchanged, when no unpredictable nonce
// can be drawn: such a message must not be sent.
Result<void> signMessage(keyValueMessage& msg, std::string_view key);

// Fills the buffer with secure random bytes; false when it cannot.
using randomSource = std::function<bool(std::span<std::uint8_t>)>;

// The envelope that signMessage adds to a message of `type`; nothing when
// `key` is empty. Fails when no unpredictable nonce can be drawn.
Result<std::optional<signingEnvelope>> signingEnvelopeFor(std::string_view type, std::string_view key);
Result<std::optional<signingEnvelope>> signingEnvelopeFor(std::string_view type, std::string_view key,
                                                          std::int64_t now, const randomSource& random);
// signMessage with the signing time and the random source given.
Result<void> signMessageWith(keyValueMessage& msg, std::string_view key, std::int64_t now,
                             const randomSource& random);

// True when the raw incoming message carries a valid signature for `key`,
// signed within 60 seconds of now.
bool verifyIncomingMessage(std::string_view raw, std::string_view key);
// The same against a given current Unix time.
bool verifyIncomingMessageAt(std::string_view raw, std::string_view key, std::int64_t now);
// The same for the signing fields of a message already parsed.
bool verifySignedFields(const signedFields& fields, std::string_view key);
bool verifySignedFieldsAt(const signedFields& fields, std::string_view key, std::int64_t now);

}  // namespace zv::wire
