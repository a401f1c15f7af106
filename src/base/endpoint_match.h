#pragma once
// Which endpoint a filter text names, the same way wherever a person types
// one (the inspector page, `history list` and `history clear`), letter case
// ignored: its name, its slug (the name in lower case with dashes, whole
// or up to a dash: "github" finds "GitHub webhooks"), or the beginning of
// its ID ("ep_12" finds "ep_12ab..."). A bare prefix of a name is not
// enough ("git" is not "github"), so that clearing one endpoint never takes
// another along.

#include <string>
#include <string_view>

namespace zv {

// Lower-case, runs of anything but letters and digits as one '-', none at the ends.
std::string endpointSlug(std::string_view text);
bool endpointMatches(std::string_view wanted, std::string_view name, std::string_view id);

}  // namespace zv
