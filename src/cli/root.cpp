/*
 * Assembles the command tree and carries a process run from its raw arguments to its exit status.
 * The process entry prepares the platform, makes the system context and hands the words to the
 * same runner that takes any other context. A tree is built for each run and dropped after it,
 * while the context stays with the caller.
 */
#include "cli/root.h"

#include <cstdio>

#include "api/server_url.h"
#include "base/platform/platform.h"
#include "cli/commands.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> rootCmd(Context& ctx) {
  auto root = std::make_unique<cmdline::Command>(
      "zendrova", "Zendrova CLI - route webhooks to your localhost and public destinations",
      "The Zendrova CLI connects your local machine to receive webhooks from any provider through a tunnel that "
      "never expires.");
  root->addCommand(loginCmd(ctx));
  root->addCommand(logoutCmd(ctx));
  root->addCommand(listenCmd(ctx));
  root->addCommand(statusCmd(ctx));
  root->addCommand(logsCmd(ctx));
  root->addCommand(endpointsCmd(ctx));
  root->addCommand(versionCmd(ctx));
  root->addCommand(installCmd(ctx));
  root->addCommand(uninstallCmd(ctx));
  root->addCommand(serviceCmd(ctx));
  root->addCommand(inspectCmd(ctx));
  root->addCommand(historyCmd(ctx));
  root->addCommand(replayCmd(ctx));
  root->addCommand(waitCmd(ctx));
  root->addCommand(secretsCmd(ctx));
  root->addCommand(verifyCmd(ctx));
  root->addCommand(sendCmd(ctx));
  return root;
}

Result<void> runCommand(Context& ctx, const std::vector<std::string>& args) {
  auto root = rootCmd(ctx);
  // The console holds `ctx` by reference, which is enough because it lives no longer than this
  // call.
  cmdline::Console console{[&ctx](std::string_view text) { ctx.out.write(text); },
                           [&ctx](std::string_view text) { ctx.err.write(text); }};
  return cmdline::execute(*root, args, console);
}

int runMain(int argc, char** argv) {
  platform::prepareConsole();
  platform::exitIfStartedFromDesktop();
  SystemContext system;
  auto result = runCommand(system.context(), platform::commandLineArguments(argc, argv));
  // Empties stdio's buffer first, so that buffered output comes out ahead of the error message
  // below.
  std::fflush(stdout);
  if (!result) {
    // A Reported error gets no message here, but the exit status is still 1.
    if (!result.error().is(Error::Kind::Reported)) system.context().err.write(result.error().message() + "\n");
    return 1;
  }
  return 0;
}

std::string resolveServerURL(StateStore& store, const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  auto creds = store.loadCredentials();
  return api::serverURLOr(creds ? creds->ServerURL : "");
}

}  // namespace zv::cli
