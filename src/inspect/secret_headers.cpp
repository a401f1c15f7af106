/*
 * Decides which header values count as secret, hides them, and fills them back into edited headers
 * by comparing names.
 */
#include "inspect/secret_headers.h"

#include "base/secret_names.h"

#include "base/text.h"

#include <algorithm>
#include <string>

namespace zv::inspect {

bool isSecretHeader(std::string_view name) { return isSecretHeaderName(name); }

HeaderList redactHeaders(const HeaderList& headers) { return redactSecretHeaders(headers); }

HeaderList restoreRedacted(const HeaderList& edited, const HeaderList& original) {
  HeaderList out = edited;
  for (auto& [name, value] : out) {
    if (value != kRedacted || !isSecretHeader(name)) continue;
    const std::string key = asciiLower(name);
    // Names compare without case. If a name repeats, each redacted copy gets the first original
    // value; a name the original lacks keeps the placeholder.
    auto it = std::ranges::find_if(original, [&](const auto& h) { return asciiLower(h.first) == key; });
    if (it != original.end()) value = it->second;
  }
  return out;
}

}  // namespace zv::inspect
