#include "base/open_files.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace zv::platform {

void raiseOpenFileLimit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace zv::platform
