#pragma once
// Headers whose values are secrets (the rule of base/secret_names): shown as
// "[redacted]" on the page.

#include <string_view>

#include "base/secret_names.h"
#include "inspect/delivery_record.h"

namespace zv::inspect {

inline constexpr std::string_view kRedacted = redactedText;

bool isSecretHeader(std::string_view name);
HeaderList redactHeaders(const HeaderList& headers);
// Edited headers come back from the page with "[redacted]" where a secret
// was; those get the original's value again so that a replay stays exact.
HeaderList restoreRedacted(const HeaderList& edited, const HeaderList& original);

}  // namespace zv::inspect
