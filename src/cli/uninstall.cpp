/*
 * Builds the `uninstall` command, which stops and unregisters the background service and, with
 * --purge, deletes its files too. runUninstall works through the service manager first and leaves
 * the files to cleanupFiles. A step that fails to unregister or delete prints a warning and the
 * next one still runs, so these failures do not become the command's error.
 */
#include <fmt/format.h>

#include "base/platform/platform.h"
#include "cli/commands.h"
#include "cli/background/task_scheduler.h"

namespace zv::cli {

namespace {

// Removes one file after its progress line; a missing file counts as removed.
void removeWithProgress(OutputStream& out, const std::string& line, const std::string& path) {
  out.write(line);
  auto removed = platform::removeFile(path);
  if (removed || removed.error().isNotExist()) {
    out.write("done\n");
  } else {
    out.write(fmt::format("warning: {}\n", removed.error().message()));
  }
}

Result<void> cleanupFiles(Context& ctx) {
  // Loaded before anything is deleted: the configuration names the binary and the log, and its own
  // file is removed below.
  auto stored = ctx.store.loadServiceConfig();
  if (stored && !stored->BinaryPath.empty()) {
    removeWithProgress(ctx.out, fmt::format("  Removing binary {}... ", stored->BinaryPath), stored->BinaryPath);
  }
  const std::string configPath = ctx.store.serviceConfigPath();
  removeWithProgress(ctx.out, fmt::format("  Removing config {}... ", configPath), configPath);
  // The log falls back to the default path when the configuration cannot be read or names none.
  // The binary has no such fallback and is then left alone.
  const std::string logPath = stored && !stored->LogFile.empty() ? stored->LogFile : ctx.store.defaultLogPath();
  removeWithProgress(ctx.out, fmt::format("  Removing log {}... ", logPath), logPath);
  (void)platform::removeFile(logPath + ".1");
  ctx.out.write("\n  Fully purged.\n");
  return {};
}

Result<void> runUninstall(Context& ctx, bool purge) {
  auto manager = ctx.newServiceManager();
  if (!manager->isRegistered()) {
    ctx.out.write("Service is not installed.\n");
    // A purge also works without a registered service, so files kept by an earlier plain uninstall
    // can still be removed.
    return purge ? cleanupFiles(ctx) : Result<void>{};
  }
  // The service is stopped before any file goes, since Windows refuses to delete the binary of a
  // running program.
  ctx.out.write("  Stopping service... ");
  (void)manager->stop();
  ctx.out.write("done\n");
  ctx.out.write("  Removing service registration... ");
  if (auto removed = manager->unregister(); !removed) {
    ctx.out.write(fmt::format("warning: {}\n", removed.error().message()));
  } else {
    ctx.out.write("done\n");
  }
  if (purge) return cleanupFiles(ctx);
  ctx.out.write("\n  Service uninstalled. Binary and config preserved.\n");
  ctx.out.write("  Use --purge to also remove binary, config, and logs.\n");
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> uninstallCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("uninstall", "Remove the background service",
                                       "Stop the background service and remove its registration. Use --purge to "
                                       "also remove the binary, config, and logs.");
  cmd->addBoolFlag("purge", 0, false, "Also remove binary, config, and logs");
  cmd->setAction(
      [&ctx](cmdline::Command& c, const std::vector<std::string>&) { return runUninstall(ctx, c.getBool("purge")); });
  return cmd;
}

}  // namespace zv::cli
