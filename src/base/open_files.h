#pragma once
// The process's limit of open files.

namespace zv::platform {

// Raises the soft limit of open files to the hard limit, so that thousands
// of deliveries in flight each get their descriptor. Best effort; nothing
// to do where sockets are not counted against such a limit (Windows).
void raiseOpenFileLimit();

}  // namespace zv::platform
