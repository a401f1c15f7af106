#pragma once
// Which endpoint a filter text names, the same way wherever a person types
// one (the inspector page, `history list --endpoint`): the endpoint's slug,
// name or ID begins with the text, ignoring case. "github" finds an
// endpoint named "GitHub" (slug "github"), "ep_12" the ID "ep_12ab...".

#include <string>
#include <string_view>

namespace zv {

// Lower-case, runs of anything but letters and digits as one '-', none at the ends.
std::string endpointSlug(std::string_view text);
bool endpointMatches(std::string_view wanted, std::string_view name, std::string_view id);

}  // namespace zv
