/*
 * Reads a delivery's signature headers, recomputes the signature and sorts the result into one
 * outcome. Reader turns the headers into a Parsed value and notes in the verdict which headers it
 * used; verify then compares every signature received with the computed one, and checks the age
 * only after a match. recogniseUnchecked runs the same reading without a secret, for deliveries
 * that can be shown but not judged. verdictMessage words the outcome in one line.
 */
#include "signature/verify.h"

#include <charconv>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/headers.h"
#include "base/text.h"
#include "signature/signed_content.h"

namespace zv::signature {

namespace {

// The pieces are trimmed views into text, which must outlive them. Empty pieces are kept, so
// "a,,b" gives three and an empty text gives one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(trimASCIISpace(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// from_chars stops at the first character that does not fit, so the end is checked as well: "12x"
// is refused, not read as 12. Negative and overflowing numbers are refused too, as are a leading
// space or plus sign.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

bool isHex(std::string_view s) {
  // find_first_not_of finds nothing in an empty text, so that needs its own test to be refused.
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// What a scheme's header carries once read: the timestamp and the
// signatures, or why they cannot be read.
struct Parsed {
  // Empty both when the scheme has no timestamp and when the text was not a number; in the second
  // case malformed says so.
  std::optional<std::int64_t> timestamp;
  std::vector<std::string> signatures;
  std::string id;  // Standard Webhooks' message ID
  // Empty when the headers could be read, and then signatures holds at least one entry; verify
  // relies on that.
  std::string malformed;
};

// Holds references only, so the configuration, headers and verdict must outlive it. It fills in
// the verdict's header and headersRead while parsing, and they stay filled in even when nothing is
// returned.
struct Reader {
  const SchemeConfig& c;
  const Headers& headers;
  Verdict& v;

  std::optional<std::string> read(std::string_view name) {
    auto value = findHeader(headers, name);
    // Only headers that are present are listed, in their canonical spelling.
    if (value) v.headersRead.push_back(canonicalHeaderKey(name));
    return value;
  }

  // Reads the header; nothing when it is absent (the verdict is `missing`).
  std::optional<Parsed> parse() {
    Parsed p;
    // Set before any return, so that a missing verdict can still name the header that was
    // expected.
    v.header = signatureHeaderName(c, headers);
    auto value = read(v.header);
    switch (c.scheme) {
      case Scheme::stripe: {
        if (!value) return std::nullopt;
        // Tells a header without t= from one whose t= is not a number, since p.timestamp is empty
        // in both cases.
        bool sawT = false;
        for (auto item : split(*value, ',')) {
          auto eq = item.find('=');
          // Pieces without "=" and unknown keys are passed over, so extra items do not make the
          // header malformed.
          if (eq == std::string_view::npos) continue;
          auto key = item.substr(0, eq), val = item.substr(eq + 1);
          if (key == "t") {
            sawT = true;
            p.timestamp = parseSeconds(val);
          } else if (key == "v1") {
            // There may be several, as Stripe signs with both the old and the new secret while one
            // is being rolled. Lower case matches the output of hexLower.
            p.signatures.push_back(asciiLower(val));
          }
        }
        if (!sawT) p.malformed = "no t= timestamp";
        else if (!p.timestamp) p.malformed = "the t= timestamp is not a number of seconds";
        else if (p.signatures.empty()) p.malformed = "no v1= signature";
        break;
      }
      case Scheme::github: {
        if (!value) return std::nullopt;
        // The prefix follows the header that signatureHeaderName chose, and verify picks the SHA-1
        // or SHA-256 computation by that same name.
        std::string_view want = v.header == "X-Hub-Signature" ? "sha1=" : "sha256=";
        std::string_view s = trimASCIISpace(*value);
        if (!s.starts_with(want)) p.malformed = fmt::format("it does not begin with {}", want);
        else if (!isHex(s.substr(want.size()))) p.malformed = "the signature is not hexadecimal";
        else p.signatures.emplace_back(asciiLower(s.substr(want.size())));
        break;
      }
      case Scheme::standard: {
        const bool svix = v.header == "Svix-Signature";
        // Both are read before the absence check, so headersRead lists them even if the signature
        // header itself is missing.
        auto id = read(svix ? "Svix-Id" : "Webhook-Id");
        auto ts = read(svix ? "Svix-Timestamp" : "Webhook-Timestamp");
        if (!value) return std::nullopt;
        for (auto item : split(*value, ' ')) {
          // "v1,abc v1,def" yields abc and def, while a piece with another version tag is skipped.
          // The case is kept because it matters in base64.
          if (item.starts_with("v1,")) p.signatures.emplace_back(item.substr(3));
        }
        if (ts) p.timestamp = parseSeconds(trimASCIISpace(*ts));
        if (!id || id->empty()) p.malformed = fmt::format("no {} header", svix ? "svix-id" : "webhook-id");
        else if (!ts) p.malformed = fmt::format("no {} header", svix ? "svix-timestamp" : "webhook-timestamp");
        else if (!p.timestamp) p.malformed = "the timestamp is not a number of seconds";
        else if (p.signatures.empty()) p.malformed = "no v1, signature";
        if (id) p.id = *id;
        break;
      }
      case Scheme::slack: {
        auto ts = read("X-Slack-Request-Timestamp");
        if (!value) return std::nullopt;
        std::string_view s = trimASCIISpace(*value);
        if (ts) p.timestamp = parseSeconds(trimASCIISpace(*ts));
        // The first problem found is the one reported, so the order runs from an absent timestamp
        // to an unreadable one to a bad signature.
        if (!ts) p.malformed = "no X-Slack-Request-Timestamp header";
        else if (!p.timestamp) p.malformed = "the timestamp is not a number of seconds";
        else if (!s.starts_with("v0=") || !isHex(s.substr(3))) p.malformed = "it is not v0= and a hexadecimal signature";
        else p.signatures.emplace_back(asciiLower(s.substr(3)));
        break;
      }
      case Scheme::shopify: {
        if (!value) return std::nullopt;
        std::string s(trimASCIISpace(*value));
        // Decoded only as a check; the text itself is kept, because verify compares it with base64
        // text.
        if (!base64Decode(s)) p.malformed = "the signature is not base64";
        else p.signatures.push_back(std::move(s));
        break;
      }
      case Scheme::gitlab: {
        if (!value) return std::nullopt;
        // Taken exactly as sent, neither trimmed nor lowered, because it is compared with the
        // secret itself.
        p.signatures.push_back(*value);
        break;
      }
      case Scheme::hmac: {
        if (!value) return std::nullopt;
        std::string_view s = trimASCIISpace(*value);
        if (!c.prefix.empty() && !s.starts_with(c.prefix)) {
          p.malformed = fmt::format("it does not begin with {}", c.prefix);
          // Leaves the switch before the prefix is removed, as the text may be shorter than the
          // prefix.
          break;
        }
        s.remove_prefix(c.prefix.size());
        if (c.encoding == Encoding::hex && !isHex(s)) p.malformed = "the signature is not hexadecimal";
        else if (c.encoding == Encoding::base64 && !base64Decode(s)) p.malformed = "the signature is not base64";
        else p.signatures.emplace_back(c.encoding == Encoding::hex ? asciiLower(s) : std::string(s));
        break;
      }
    }
    return p;
  }
};

}  // namespace

// parseOutcome finds an outcome by comparing with these texts, so changing one also changes what
// can be read back.
std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::verified: return "verified";
    case Outcome::mismatch: return "mismatch";
    case Outcome::stale: return "stale";
    case Outcome::missing: return "missing";
    case Outcome::malformed: return "malformed";
    case Outcome::notChecked: return "not_checked";
  }
  return "";
}

std::optional<Outcome> parseOutcome(std::string_view name) {
  // An outcome has to be in this list as well as in outcomeName to be parsed; the match is
  // case-sensitive.
  for (auto o : {Outcome::verified, Outcome::mismatch, Outcome::stale, Outcome::missing, Outcome::malformed,
                 Outcome::notChecked}) {
    if (outcomeName(o) == name) return o;
  }
  return std::nullopt;
}

Verdict verify(const SchemeConfig& c, std::string_view secret, const Headers& headers, std::string_view body,
               std::int64_t now) {
  Verdict v;
  v.scheme = c.scheme;
  Reader reader{c, headers, v};
  auto parsed = reader.parse();
  if (!parsed) {
    v.outcome = Outcome::missing;
    return v;
  }
  v.timestamp = parsed->timestamp;
  // Recorded before any judgement, so malformed and mismatched deliveries show their age as well.
  // A negative age means that the timestamp is ahead of now.
  if (v.timestamp) v.ageSeconds = now - *v.timestamp;
  // GitLab's token is the secret itself: it is never kept for display.
  if (c.scheme != Scheme::gitlab) v.received = parsed->signatures;
  // Must come before the comparison: past this point there is at least one signature, which the
  // call to front() below needs.
  if (!parsed->malformed.empty()) {
    v.outcome = Outcome::malformed;
    v.detail = parsed->malformed;
    return v;
  }
  bool matched = false;
  if (c.scheme == Scheme::gitlab) {
    matched = secretEqual(parsed->signatures.front(), secret);
  } else {
    // The zero stands in for schemes that sign no timestamp, where computeSignature does not read
    // it. The ID is a view into parsed, which lives to the end of the function.
    SignedInput in{body, v.timestamp.value_or(0), parsed->id};
    // The flag has an effect only for github, so an hmac endpoint configured with the same header
    // name is not switched to SHA-1 by it.
    auto computed = computeSignature(c, secret, in, v.header == "X-Hub-Signature");
    // A secret that gives no usable key ends here, for example a standard one that is not base64,
    // and its error becomes the detail.
    if (!computed) {
      v.outcome = Outcome::malformed;
      v.detail = computed.error().message();
      return v;
    }
    v.computed = std::move(*computed);
    // Every signature is compared, so that the time taken does not say which matched.
    for (const auto& s : parsed->signatures) matched = constantTimeEqual(s, v.computed) || matched;
  }
  // A wrong signature outranks an old timestamp, so stale always implies that the secret is right.
  // The limit itself still passes: with a tolerance of 300, ages from -300 to 300 are verified,
  // and 301 or -301 is stale.
  if (!matched) {
    v.outcome = Outcome::mismatch;
  } else if (auto tolerance = toleranceSeconds(c.scheme); tolerance && v.timestamp &&
                                                          (v.ageSeconds > *tolerance || v.ageSeconds < -*tolerance)) {
    v.outcome = Outcome::stale;
  } else {
    v.outcome = Outcome::verified;
  }
  return v;
}

std::optional<Verdict> recogniseUnchecked(const Headers& headers, std::int64_t now) {
  auto scheme = recognise(headers);
  if (!scheme) return std::nullopt;
  // The defaults do for the rest, as recognise never returns the one scheme that reads them.
  SchemeConfig c{.scheme = *scheme};
  Verdict v;
  v.scheme = *scheme;
  Reader reader{c, headers, v};
  // A reason for malformed headers is dropped here: without a secret the outcome is notChecked,
  // whatever the headers look like.
  if (auto parsed = reader.parse()) {
    v.timestamp = parsed->timestamp;
    if (v.timestamp) v.ageSeconds = now - *v.timestamp;
    // As in verify, the GitLab token is left out because it is the secret.
    if (*scheme != Scheme::gitlab) v.received = parsed->signatures;
  }
  v.outcome = Outcome::notChecked;
  return v;
}

// Works from the verdict alone, which is why the verdict carries its scheme: the tolerance and the
// scheme's name are looked up from it.
std::string verdictMessage(const Verdict& v, std::string_view endpoint) {
  switch (v.outcome) {
    case Outcome::verified: return fmt::format("{} verified with the secret of {}", v.header, endpoint);
    case Outcome::mismatch: return fmt::format("{} does not match the secret of {}", v.header, endpoint);
    case Outcome::stale:
      return fmt::format("{} matches, but its timestamp is {} old (tolerance {})", v.header,
                         formatDuration(std::chrono::seconds(v.ageSeconds)),
                         formatDuration(std::chrono::seconds(toleranceSeconds(v.scheme).value_or(0))));
    case Outcome::missing:
      return fmt::format("no {} header, which the {} secret of {} expects", v.header, schemeName(v.scheme), endpoint);
    case Outcome::malformed: return fmt::format("{} is malformed: {}", v.header, v.detail);
    case Outcome::notChecked: return fmt::format("not checked: no secret for {}", endpoint);
  }
  return "";
}

}  // namespace zv::signature
