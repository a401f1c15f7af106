#include "history/record.h"

namespace zv::history {

Body storedBody(std::string bytes, std::size_t limit) {
  Body b;
  b.size = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() > limit) {
    bytes.resize(limit);
    // The cut body waits for the writer as it is: without the room of the
    // whole one.
    bytes.shrink_to_fit();
    b.truncated = true;
  }
  b.bytes = std::move(bytes);
  return b;
}

HeaderLines headerLinesOf(std::map<std::string, std::string>&& first, std::multimap<std::string, std::string>&& more) {
  HeaderLines all;
  for (auto& [k, v] : first) all.emplace_hint(all.end(), k, std::move(v));
  // After the first value of each name, in the order they came.
  for (auto& [k, v] : more) all.emplace_hint(all.upper_bound(k), k, std::move(v));
  return all;
}

std::string_view originName(Origin o) {
  switch (o) {
    case Origin::replay: return "replay";
    case Origin::sent: return "sent";
    default: return "relay";
  }
}

Origin originFromName(std::string_view name) {
  if (name == "replay") return Origin::replay;
  if (name == "sent") return Origin::sent;
  return Origin::relay;
}

}  // namespace zv::history
