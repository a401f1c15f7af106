// setx NAME VALUE: stores a variable in the user's environment, where tasks
// started later by the schtasks stand-in find it.
#include <cstdio>
#include <string>

#include "base/platform/platform.h"
#include "standin_state.h"

int main(int argc, char** argv) {
  const auto args = zv::platform::commandLineArguments(argc, argv);
  if (args.size() != 2 || args[0].empty() || args[0].starts_with("/")) {
    std::fputs("ERROR: Invalid syntax.\nType \"SETX /?\" for usage.\n", stderr);
    return 1;
  }
  if (auto stored = zv::standin::storeUserVariable(args[0], args[1]); !stored) {
    std::fprintf(stderr, "ERROR: %s\n", stored.error().message().c_str());
    return 1;
  }
  std::puts("\nSUCCESS: Specified value was saved.");
  return 0;
}
