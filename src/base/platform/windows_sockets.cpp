// Windows implementation of the socket options.
#ifdef _WIN32

#include "base/platform/platform.h"

namespace zv::platform {

// Winsock accepts SO_RCVLOWAT only as a value to read back, never to set.
bool setReceiveLowWater(SocketHandle, std::size_t) { return false; }

}  // namespace zv::platform

#endif
