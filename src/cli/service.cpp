/*
 * Controls the background service and reports its state, both through a service manager obtained
 * anew for each run. Starting, stopping and restarting share one action that differs only in its
 * progress text and the call it makes. The status report reads the manager first and then, for a
 * running service, the stored configuration and the inspector's own file to find the page address.
 */
#include <functional>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/background/task_scheduler.h"
#include "cli/listen_options.h"
#include "inspect/inspect_file.h"

namespace zv::cli {

namespace {

using managerAction = std::function<Result<void>(serviceManager&)>;

// The shared run action of start, stop and restart: refuses without a
// registered task, otherwise prints `progress`, acts and completes the line.
cmdline::Action controlAction(Context& ctx, std::string progress, managerAction act) {
  // The progress text and the call are moved into the returned action, which can run after this
  // function is gone. `ctx` is held by reference and must outlive it.
  return [&ctx, progress = std::move(progress), act = std::move(act)](
             cmdline::Command&, const std::vector<std::string>&) -> Result<void> {
    auto manager = ctx.newServiceManager();
    if (!manager->isRegistered()) return fail("service not installed; run 'zendrova install' first");
    ctx.out.write(progress);
    // On a failure the progress line stays without its \"done\", and the error goes to the caller.
    if (auto done = act(*manager); !done) return done;
    ctx.out.write("done\n");
    return {};
  };
}

// Where the running service's inspector page is: the address its process
// recorded, else the one it is configured with; empty without a page (a
// stopped service has none).
std::string servicePageURL(Context& ctx, const ServiceStatus& st) {
  if (!st.Running) return {};
  auto stored = ctx.store.loadServiceConfig();
  if (stored && stored->NoInspect) return {};
  auto file = inspect::readInspectFile(inspect::inspectFilePath(ctx.store.configDir()));
  // The file counts only if it carries the PID of the running service; one written by another
  // process could name a different page.
  if (file && file->pid == st.PID) return file->url;
  const std::string addr = stored && !stored->InspectAddr.empty() ? stored->InspectAddr : std::string(kDefaultInspectAddr);
  return "http://" + addr + "/";
}

Result<void> runServiceStatus(Context& ctx) {
  auto manager = ctx.newServiceManager();
  // Not being installed is a valid answer here and the command succeeds, whereas start, stop and
  // restart fail on it.
  if (!manager->isRegistered()) {
    ctx.out.write("Status:  not installed\n");
    return {};
  }
  auto st = manager->status();
  if (!st) return fail(st.error());
  ctx.out.write(st->Running ? fmt::format("Status:  running (PID {})\n", st->PID) : std::string("Status:  stopped\n"));
  if (!st->BinaryPath.empty()) ctx.out.write(fmt::format("Binary:  {}\n", st->BinaryPath));
  if (!st->ForwardTo.empty()) {
    ctx.out.write(fmt::format("Forward: {}\n", st->ForwardTo));
  } else if (!st->Host.empty() && st->Port > 0) {
    ctx.out.write(fmt::format("Forward: http://{}:{}\n", st->Host, st->Port));
  }
  if (!st->LogFile.empty()) ctx.out.write(fmt::format("Logs:    {}\n", st->LogFile));
  if (auto page = servicePageURL(ctx, *st); !page.empty()) ctx.out.write(fmt::format("Page:    {}\n", page));
  return {};
}

std::unique_ptr<cmdline::Command> serviceStartCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("start", "Start the background service");
  cmd->setAction(controlAction(ctx, "Starting service... ", [](serviceManager& m) { return m.start(); }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceStopCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("stop", "Stop the background service");
  cmd->setAction(controlAction(ctx, "Stopping service... ", [](serviceManager& m) { return m.stop(); }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceRestartCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("restart", "Restart the background service");
  // The result of stop is dropped on purpose, so a stop that fails does not keep start from being
  // tried. The outcome of start alone decides the command.
  cmd->setAction(controlAction(ctx, "Restarting service... ", [](serviceManager& m) {
    (void)m.stop();
    return m.start();
  }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceStatusCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("status", "Show the service status");
  cmd->setAction([&ctx](cmdline::Command&, const std::vector<std::string>&) { return runServiceStatus(ctx); });
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> serviceCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "service", "Manage the background tunnel service",
      "Start, stop, restart, or check the status of the zendrova background service.");
  cmd->addCommand(serviceStartCmd(ctx));
  cmd->addCommand(serviceStopCmd(ctx));
  cmd->addCommand(serviceRestartCmd(ctx));
  cmd->addCommand(serviceStatusCmd(ctx));
  return cmd;
}

}  // namespace zv::cli
