// POSIX implementation of the socket options.
#ifndef _WIN32

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "base/platform/platform.h"

namespace zv::platform {

bool setReceiveLowWater(SocketHandle socket, std::size_t bytes) {
  // Zero becomes 1 and anything above INT_MAX becomes INT_MAX, since the option takes an int and
  // the cast must not overflow.
  const int value = static_cast<int>(std::clamp<std::size_t>(bytes, 1, INT_MAX));
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

}  // namespace zv::platform

#endif
