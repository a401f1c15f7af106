#pragma once
// The process's limit of open files.

#include <cstddef>
#include <optional>

namespace zv::platform {

// Raises the soft limit of open files to the hard limit, so that thousands
// of deliveries in flight each get their descriptor. Best effort; nothing
// to do where sockets are not counted against such a limit (Windows).
void raiseOpenFileLimit();

struct OpenFiles {
  std::size_t limit = 0;  // the soft limit
  std::size_t open = 0;   // descriptors open now
};

// The soft limit of open files and how many are in use; nothing where no
// such limit applies to sockets (Windows) or the limit is infinite.
std::optional<OpenFiles> openFiles();

}  // namespace zv::platform
