#ifndef _WIN32
#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/platform/platform.h"

namespace zv::platform {

Result<void> restrictToOwner(std::string_view path) {
  const std::string p(path);
  if (::chmod(p.c_str(), 0600) != 0) return fail(systemError("chmod", p, errno));
  return {};
}

bool onlyOwnerMayRead(std::string_view path) {
  struct stat st{};
  const std::string p(path);
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

}  // namespace zv::platform
#endif
