#pragma once
// Signs a request again with the endpoint's secret, as its provider would
// have signed it now.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signature/scheme.h"

namespace zv::signature {

struct Resigned {
  std::string header;                     // the signature's header
  std::optional<std::int64_t> timestamp;  // the fresh timestamp, for schemes that carry one
};

// "re-signed Stripe-Signature (t=1767362400)", or without the timestamp.
std::string resignedLine(const Resigned& r);

// Replaces the scheme's headers of `headers` with a signature of `body` at
// Unix time `now`. Standard Webhooks keeps the request's message ID (one is
// made from `newID` when there is none) and the header family it used
// (webhook- or svix-); GitHub's old SHA-1 header is signed again when the
// request has one.
Result<Resigned> sign(const SchemeConfig& c, std::string_view secret, Headers& headers, std::string_view body,
                      std::int64_t now, const std::function<std::string()>& newID = {});

}  // namespace zv::signature
