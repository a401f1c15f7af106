// Writes the manual page of `zendrova` to standard output; the build runs it
// for the packages.
#include <cstdio>

#include "cli/build_info.h"
#include "cmdline/man_page.h"
#include "cli/root.h"

int main() {
  zv::cli::SystemContext system;
  auto root = zv::cli::rootCmd(system.context());
  zv::cmdline::addDefaultCommands(*root);
  std::string page = zv::cmdline::manPage(*root, ZV_BUILD_VERSION);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
