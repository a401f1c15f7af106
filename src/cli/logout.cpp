#include <cstdio>

#include "cli/commands.h"
#include "cli/hooks.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> logoutCmd() {
  auto cmd = std::make_unique<cmdline::Command>("logout", "Remove stored credentials",
                                       "Delete the local credentials file to log out of the Zendrova server.");
  cmd->setAction([](cmdline::Command&, const std::vector<std::string>&) -> Result<void> {
    auto removed = deleteCredentials();
    if (removed) {
      std::fputs("Logged out successfully.\n", stdout);
    } else if (removed.error().isNotExist()) {
      std::fputs("Already logged out.\n", stdout);
    } else {
      return failWrap("failed to delete credentials", removed.error());
    }
    std::fflush(stdout);
    return {};
  });
  return cmd;
}

}  // namespace zv::cli
