/*
 * Turns a verdict into one sentence that the user can act on. likelyCause first verifies the
 * delivery again under the scheme its headers point to, because a match there explains a failure
 * better than the verdict does. Failing that, it picks a text by outcome, refined by which headers
 * are present and by whether the secret looks like a Standard Webhooks key. Texts that propose
 * another scheme or a first secret embed a ready command, which takes the secret from standard
 * input and so never shows it.
 */
#include "signature/explain.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace zv::signature {

namespace {

// The single quotes belong to the text and set the command off from the sentence around it:
// 'zendrova secrets set orders --scheme github --secret-stdin'.
std::string setCommand(std::string_view endpoint, Scheme s) {
  return fmt::format("'zendrova secrets set {} --scheme {} --secret-stdin'", endpoint, schemeName(s));
}

// A unit is kept until two of the next one fit, and division rounds down: 119 stays "119 seconds
// old", 120 becomes "2 minutes old", 7199 gives 119 minutes and 172800 gives 2 days.
std::string minutesText(std::int64_t seconds) {
  // A negative age is a timestamp ahead of the clock; the sign is flipped so that a positive
  // length is formatted.
  if (seconds < 0) return fmt::format("{} in the future", formatDuration(std::chrono::seconds(-seconds)));
  if (seconds < 120) return fmt::format("{} seconds old", seconds);
  if (seconds < 7200) return fmt::format("{} minutes old", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} hours old", seconds / 3600);
  return fmt::format("{} days old", seconds / 86400);
}

// A "whsec_" secret whose rest is base64, as Standard Webhooks keys are.
bool looksLikeStandardKey(std::string_view secret) {
  // Stripe's secrets begin with whsec_ as well, so the prefix alone proves nothing: the rest must
  // also decode, to 16 bytes or more.
  if (!secret.starts_with("whsec_")) return false;
  auto key = base64Decode(secret.substr(6));
  return key && key->size() >= 16;
}

}  // namespace

// substr clamps the count, so a text shorter than 12 characters comes back whole.
std::string signatureStart(std::string_view s) { return std::string(s.substr(0, 12)); }

std::string likelyCause(const Verdict& v, const SchemeConfig& c, std::string_view secret, const Headers& headers,
                        std::string_view body, std::int64_t now, std::string_view endpoint) {
  // The secret may belong to the scheme whose headers the delivery carries.
  auto other = recognise(headers);
  // Verified and stale both mean that the secret already matched under the configured scheme, so
  // there is nothing to retry.
  if (v.outcome != Outcome::verified && v.outcome != Outcome::stale && other && *other != c.scheme) {
    // Naming only the scheme is enough: recognise never returns hmac, the one scheme that needs
    // the other settings.
    Verdict as = verify(SchemeConfig{.scheme = *other}, secret, headers, body, now);
    // Stale counts as proof too, since the signature matched and only the time is off, as with a
    // delivery looked at an hour later.
    if (as.outcome == Outcome::verified || as.outcome == Outcome::stale) {
      return fmt::format("the secret verifies the delivery's {} as a {} signature: the endpoint's scheme is {}, not "
                         "{}; set it with {}",
                         as.header, schemeName(*other), schemeName(*other), schemeName(c.scheme),
                         setCommand(endpoint, *other));
    }
  }
  // False when the endpoint is already set to standard, where advising that scheme would be
  // pointless.
  const bool standardKey = c.scheme != Scheme::standard && looksLikeStandardKey(secret);
  switch (v.outcome) {
    case Outcome::verified:
      if (v.timestamp) return "the signature matches the secret and its timestamp is within the tolerance";
      return "the signature matches the secret";
    case Outcome::stale:
      // Only schemes with a tolerance can be stale, so value_or never falls back here: 300 / 60
      // gives 5 minutes.
      return fmt::format("the signature is right, but the timestamp is {} and a handler rejects anything older than "
                         "{} minutes; 'zendrova replay' signs it again with a fresh timestamp",
                         minutesText(v.ageSeconds), toleranceSeconds(c.scheme).value_or(0) / 60);
    case Outcome::missing:
      // The retry above has already failed by now, which is why the text can say that the secret
      // does not verify these headers either. This case is narrower than the next one and must be
      // tested first.
      if (other == Scheme::standard && standardKey) {
        return fmt::format("the delivery carries Standard Webhooks headers, not {}, and the secret is a whsec_ secret "
                           "set for {} that decodes as a Standard Webhooks key; it does not verify them either, but "
                           "the scheme is likely standard: set it with {}",
                           v.header, schemeName(c.scheme), setCommand(endpoint, Scheme::standard));
      }
      if (other) {
        return fmt::format("the delivery carries no {} but {} headers: it looks signed with the {} scheme; set it "
                           "with {}",
                           v.header, schemeName(*other), schemeName(*other), setCommand(endpoint, *other));
      }
      return fmt::format("the delivery carries no {} header: the provider did not sign it (signing may be off for "
                         "this endpoint), or it signs with another scheme",
                         v.header);
    case Outcome::malformed:
      return fmt::format("the {} header is malformed ({}): it was changed on the way or is not the {} scheme's",
                         v.header, v.detail, schemeName(c.scheme));
    case Outcome::mismatch:
      if (c.scheme == Scheme::gitlab) {
        return "the X-Gitlab-Token header is not the secret: the token set in GitLab's webhook settings differs";
      }
      // The headers are looked up directly because recognise reports just one scheme: with both
      // Stripe-Signature and Webhook-Signature present it says stripe, and the retry above never
      // tried standard.
      if (standardKey && (findHeader(headers, "Webhook-Signature") || findHeader(headers, "Svix-Signature"))) {
        return fmt::format("the secret does not match any signature; it is a whsec_ secret set for {} that decodes "
                           "as a Standard Webhooks key, and the delivery carries Standard Webhooks headers: set the "
                           "scheme with {}",
                           schemeName(c.scheme), setCommand(endpoint, Scheme::standard));
      }
      return "the secret does not match any signature: the delivery was signed with another secret (another "
             "endpoint's, another mode's, or one rotated since), or its body was changed on the way";
    case Outcome::notChecked:
      // Takes the scheme from the verdict, where recogniseUnchecked stored the one it found in the
      // headers, and not from the configuration.
      return fmt::format("no secret is set for {}: set one with {}", endpoint, setCommand(endpoint, v.scheme));
  }
  return "";
}

}  // namespace zv::signature
