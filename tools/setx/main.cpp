// setx NAME VALUE: stores a variable in the user's environment, where tasks
// started later by the schtasks stand-in find it.
#include <cstdio>
#include <string>

#include "standin_state.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]).empty() || std::string(argv[1]).starts_with("/")) {
    std::fputs("ERROR: Invalid syntax.\nType \"SETX /?\" for usage.\n", stderr);
    return 1;
  }
  if (auto stored = zv::standin::storeUserVariable(argv[1], argv[2]); !stored) {
    std::fprintf(stderr, "ERROR: %s\n", stored.error().message().c_str());
    return 1;
  }
  std::puts("\nSUCCESS: Specified value was saved.");
  return 0;
}
