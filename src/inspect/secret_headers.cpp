#include "inspect/secret_headers.h"

#include "base/secret_names.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zv::inspect {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool isSecretHeader(std::string_view name) { return isSecretHeaderName(name); }

HeaderList redactHeaders(const HeaderList& headers) {
  HeaderList out = headers;
  for (auto& [name, value] : out)
    if (isSecretHeader(name)) value = std::string(kRedacted);
  return out;
}

HeaderList restoreRedacted(const HeaderList& edited, const HeaderList& original) {
  HeaderList out = edited;
  for (auto& [name, value] : out) {
    if (value != kRedacted || !isSecretHeader(name)) continue;
    const std::string key = lower(name);
    auto it = std::ranges::find_if(original, [&](const auto& h) { return lower(h.first) == key; });
    if (it != original.end()) value = it->second;
  }
  return out;
}

}  // namespace zv::inspect
