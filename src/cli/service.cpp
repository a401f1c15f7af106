#include <functional>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/service_windows.h"

namespace zv::cli {

namespace {

using managerAction = std::function<Result<void>(serviceManager&)>;

// The shared run action of start, stop and restart: refuses without a
// registered task, otherwise prints `progress`, acts and completes the line.
cmdline::Action controlAction(std::string progress, managerAction act) {
  return [progress = std::move(progress), act = std::move(act)](cmdline::Command&,
                                                                 const std::vector<std::string>&) -> Result<void> {
    auto manager = newServiceManager();
    if (!manager->isRegistered()) return fail("service not installed; run 'zendrova install' first");
    printOut(progress);
    if (auto done = act(*manager); !done) return done;
    printOut("done\n");
    return {};
  };
}

Result<void> runServiceStatus() {
  auto manager = newServiceManager();
  if (!manager->isRegistered()) {
    printOut("Status:  not installed\n");
    return {};
  }
  auto st = manager->status();
  if (!st) return fail(st.error());
  printOut(st->Running ? fmt::format("Status:  running (PID {})\n", st->PID) : std::string("Status:  stopped\n"));
  if (!st->BinaryPath.empty()) printOut(fmt::format("Binary:  {}\n", st->BinaryPath));
  if (!st->ForwardTo.empty()) {
    printOut(fmt::format("Forward: {}\n", st->ForwardTo));
  } else if (!st->Host.empty() && st->Port > 0) {
    printOut(fmt::format("Forward: http://{}:{}\n", st->Host, st->Port));
  }
  if (!st->LogFile.empty()) printOut(fmt::format("Logs:    {}\n", st->LogFile));
  return {};
}

std::unique_ptr<cmdline::Command> serviceStartCmd() {
  auto cmd = std::make_unique<cmdline::Command>("start", "Start the background service");
  cmd->setAction(controlAction("Starting service... ", [](serviceManager& m) { return m.start(); }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceStopCmd() {
  auto cmd = std::make_unique<cmdline::Command>("stop", "Stop the background service");
  cmd->setAction(controlAction("Stopping service... ", [](serviceManager& m) { return m.stop(); }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceRestartCmd() {
  auto cmd = std::make_unique<cmdline::Command>("restart", "Restart the background service");
  cmd->setAction(controlAction("Restarting service... ", [](serviceManager& m) {
    (void)m.stop();
    return m.start();
  }));
  return cmd;
}

std::unique_ptr<cmdline::Command> serviceStatusCmd() {
  auto cmd = std::make_unique<cmdline::Command>("status", "Show the service status");
  cmd->setAction([](cmdline::Command&, const std::vector<std::string>&) { return runServiceStatus(); });
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> serviceCmd() {
  auto cmd = std::make_unique<cmdline::Command>(
      "service", "Manage the background tunnel service",
      "Start, stop, restart, or check the status of the zendrova background service.");
  cmd->addCommand(serviceStartCmd());
  cmd->addCommand(serviceStopCmd());
  cmd->addCommand(serviceRestartCmd());
  cmd->addCommand(serviceStatusCmd());
  return cmd;
}

}  // namespace zv::cli
