#include <fmt/format.h>

#include "base/platform/platform.h"
#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/hooks.h"
#include "cli/service_windows.h"

namespace zv::cli {

namespace {

// Removes one file after its progress line; a missing file counts as removed.
void removeWithProgress(const std::string& line, const std::string& path) {
  printOut(line);
  auto removed = platform::removeFile(path);
  if (removed || removed.error().isNotExist()) {
    printOut("done\n");
  } else {
    printOut(fmt::format("warning: {}\n", removed.error().message()));
  }
}

Result<void> cleanupFiles() {
  auto stored = loadServiceConfig();
  if (stored && !stored->BinaryPath.empty()) {
    removeWithProgress(fmt::format("  Removing binary {}... ", stored->BinaryPath), stored->BinaryPath);
  }
  removeWithProgress(fmt::format("  Removing config {}... ", serviceConfigPath()), serviceConfigPath());
  const std::string logPath = stored && !stored->LogFile.empty() ? stored->LogFile : defaultLogPath();
  removeWithProgress(fmt::format("  Removing log {}... ", logPath), logPath);
  (void)platform::removeFile(logPath + ".1");
  printOut("\n  Fully purged.\n");
  return {};
}

Result<void> runUninstall(bool purge) {
  auto manager = newServiceManager();
  if (!manager->isRegistered()) {
    printOut("Service is not installed.\n");
    return purge ? cleanupFiles() : Result<void>{};
  }
  printOut("  Stopping service... ");
  (void)manager->stop();
  printOut("done\n");
  printOut("  Removing service registration... ");
  if (auto removed = manager->unregister(); !removed) {
    printOut(fmt::format("warning: {}\n", removed.error().message()));
  } else {
    printOut("done\n");
  }
  if (purge) return cleanupFiles();
  printOut("\n  Service uninstalled. Binary and config preserved.\n");
  printOut("  Use --purge to also remove binary, config, and logs.\n");
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> uninstallCmd() {
  auto cmd = std::make_unique<cmdline::Command>("uninstall", "Remove the background service",
                                       "Stop the background service and remove its registration. Use --purge to "
                                       "also remove the binary, config, and logs.");
  cmd->addBoolFlag("purge", 0, false, "Also remove binary, config, and logs");
  cmd->setAction([](cmdline::Command& c, const std::vector<std::string>&) { return runUninstall(c.getBool("purge")); });
  return cmd;
}

}  // namespace zv::cli
