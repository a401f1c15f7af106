#include "cli/root.h"

#include <cstdio>

#include "api/server_url.h"
#include "base/platform/platform.h"
#include "cli/commands.h"
#include "cli/hooks.h"

namespace zv::cli {

std::unique_ptr<cmdline::Command> rootCmd() {
  auto root = std::make_unique<cmdline::Command>(
      "zendrova", "Zendrova CLI - route webhooks to your localhost and public destinations",
      "The Zendrova CLI connects your local machine to receive webhooks from any provider through a tunnel that "
      "never expires.");
  root->addCommand(loginCmd());
  root->addCommand(logoutCmd());
  root->addCommand(listenCmd());
  root->addCommand(statusCmd());
  root->addCommand(logsCmd());
  root->addCommand(endpointsCmd());
  root->addCommand(versionCmd());
  root->addCommand(installCmd());
  root->addCommand(uninstallCmd());
  root->addCommand(serviceCmd());
  root->addCommand(historyCmd());
  root->addCommand(replayCmd());
  return root;
}

int runMain(int argc, char** argv) {
  platform::prepareConsole();
  platform::exitIfStartedFromDesktop();
  auto root = rootCmd();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  auto result = cmdline::execute(*root, args);
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

std::string resolveServerURL(const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  auto creds = loadCredentials();
  return api::serverURLOr(creds ? creds->ServerURL : "");
}

}  // namespace zv::cli
