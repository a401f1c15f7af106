/*
 * Builds the `logout` command, which deletes the stored credentials through the context's store
 * and treats a login that is already gone as success.
 */
#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> logoutCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("logout", "Remove stored credentials",
                                       "Delete the local credentials file to log out of the Zendrova server.");
  cmd->setAction([&ctx](cmdline::Command&, const std::vector<std::string>&) -> Result<void> {
    auto removed = ctx.store.deleteCredentials();
    if (removed) {
      ctx.out.write("Logged out successfully.\n");
    } else if (removed.error().isNotExist()) {
      // Logging out twice is no failure: a missing file gets its own message and the same success
      // result.
      ctx.out.write("Already logged out.\n");
    } else {
      return failWrap("failed to delete credentials", removed.error());
    }
    return {};
  });
  return cmd;
}

}  // namespace zv::cli
