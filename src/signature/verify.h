#pragma once
// Checks a delivery's signature against the exact bytes that arrived.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signature/scheme.h"

namespace zv::signature {

enum class Outcome { verified, mismatch, stale, missing, malformed, notChecked };

// "verified", "mismatch", "stale", "missing", "malformed", "not_checked".
std::string_view outcomeName(Outcome o);
std::optional<Outcome> parseOutcome(std::string_view name);

struct Verdict {
  Outcome outcome = Outcome::missing;
  Scheme scheme = Scheme::stripe;
  std::string header;                    // the signature's header, as its provider names it
  std::vector<std::string> headersRead;  // every header the check read that was present
  std::optional<std::int64_t> timestamp; // the signed timestamp, for schemes that carry one
  std::int64_t ageSeconds = 0;           // now minus the timestamp (negative: from the future)
  std::string computed;                  // the signature over the stored body, as the header writes it
  std::vector<std::string> received;     // the signatures the header carried
  std::string detail;                    // what is malformed
};

// The delivery's signature against `secret` at Unix time `now`.
Verdict verify(const SchemeConfig& c, std::string_view secret, const Headers& headers, std::string_view body,
               std::int64_t now);

// A delivery that carries a known scheme's headers, for an endpoint without
// a secret: outcome notChecked, with the signed timestamp when there is one.
std::optional<Verdict> recogniseUnchecked(const Headers& headers, std::int64_t now);

// One line on the verdict: "Stripe-Signature does not match the secret of
// ENDPOINT", "not checked: no secret for ENDPOINT", ...
std::string verdictMessage(const Verdict& v, std::string_view endpoint);

}  // namespace zv::signature
