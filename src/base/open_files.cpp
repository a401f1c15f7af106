#include "base/open_files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <system_error>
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

#ifndef _WIN32
namespace {

std::size_t countOpenDescriptors(std::size_t limit) {
  // Listing /proc is cheap whatever the limit; probing each number is the
  // fallback where there is no /proc.
  std::error_code ec;
  std::size_t listed = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++listed;
  }
  if (!ec && listed > 0) return listed - 1;  // the listing's own descriptor
  std::size_t open = 0;
  for (std::size_t fd = 0; fd < limit && fd < 65536; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  return open;
}

}  // namespace
#endif

std::optional<OpenFiles> openFiles() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return OpenFiles{soft, countOpenDescriptors(soft)};
#endif
}

}  // namespace zv::platform
