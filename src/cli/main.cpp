#include "base/open_files.h"
#include "cli/root.h"

int main(int argc, char** argv) {
  // Each local request in flight holds a descriptor; the common soft limit
  // of 1,024 would fail deliveries long before the hard limit.
  zv::platform::raiseOpenFileLimit();
  return zv::cli::runMain(argc, argv);
}
