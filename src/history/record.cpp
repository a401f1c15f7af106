/*
 * Cuts bodies to the length the history stores and names a record's origin.
 */
#include "history/record.h"

namespace zv::history {

Body storedBody(std::string bytes, std::size_t limit) {
  Body b;
  // Taken before the cut, which would lose it.
  b.size = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() > limit) {
    bytes.resize(limit);
    b.truncated = true;
  }
  b.bytes = std::move(bytes);
  return b;
}

std::string_view originName(Origin o) { return o == Origin::replay ? "replay" : "relay"; }

}  // namespace zv::history
