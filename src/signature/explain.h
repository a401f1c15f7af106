#pragma once
// The likely cause of a verdict, in plain words, for `verify` and the page.

#include <cstdint>
#include <string>
#include <string_view>

#include "signature/verify.h"

namespace zv::signature {

// Looks further than the verdict: whether the secret verifies the delivery
// under another scheme whose headers it carries, or looks like another
// scheme's secret.
std::string likelyCause(const Verdict& v, const SchemeConfig& c, std::string_view secret, const Headers& headers,
                        std::string_view body, std::int64_t now, std::string_view endpoint);

// The first 12 characters of a signature, which say whether two differ
// without showing a whole one.
std::string signatureStart(std::string_view s);

}  // namespace zv::signature
