#pragma once
// setenv and unsetenv for tests built for Windows, whose C runtime has only
// _putenv_s. Both keep the runtime's copy and the system's environment (which
// the platform layer and child processes read) in step.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <cstdlib>

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
  if (::_putenv_s(name, value) != 0) return -1;
  // The runtime takes "" as "remove"; the variable is meant to exist, empty.
  if (*value == '\0') ::SetEnvironmentVariableA(name, "");
  return 0;
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

#endif
