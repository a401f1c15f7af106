#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "base/platform/platform.h"
#include "cli/commands.h"
#include "cli/listen_options.h"
#include "forward/rules_file.h"
#include "cli/background/task_scheduler.h"
#include "forward/trusted_cas.h"

namespace zv::cli {

namespace {

// How long an update waits for the stopped daemon to let go of its program file.
constexpr auto kDaemonExitWait = std::chrono::seconds(5);

struct InstallFlags {
  std::int64_t port = 0;
  std::string host, name, endpoints;
  bool portSet = false, hostSet = false, nameSet = false, endpointsSet = false;
  // The forwarding flags of `listen`, each with whether it was given.
  ListenOptions forwarding{};
  bool headersSet = false, rulesSet = false, caFileSet = false, insecureSet = false, jsonSet = false;
  bool maxInFlightSet = false;
  bool waitForServerSet = false, holdForSet = false, holdMaxSet = false;
  bool noHistorySet = false, historySizeSet = false, historyMaxMBSet = false;
  bool inspectAddrSet = false, noInspectSet = false;
};

// The service runs in another working folder: files are stored by their full path.
std::string absolutePath(const std::string& path) {
  // An empty path means that no file was chosen and must stay empty, because applyForwardingFlags
  // stores the result as it comes.
  if (path.empty()) return path;
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// The forwarding flags are checked before anything changes, so that the
// service does not fail at its first start instead.
Result<void> checkForwardingFlags(const InstallFlags& flags) {
  if (auto target = checkTargetFlags(flags.forwarding); !target) return target;
  if (auto limit = checkMaxInFlight(flags.forwarding); !limit) return limit;
  if (auto history = checkHistoryFlags(flags.forwarding.history); !history) return history;
  if (auto hold = checkHoldFlags(flags.forwarding); !hold) return fail(hold.error());
  if (auto headers = parseHeaderFlags(flags.forwarding.headers); !headers) return fail(headers.error());
  if (!flags.forwarding.rulesFile.empty()) {
    if (auto rules = forward::loadRulesFile(flags.forwarding.rulesFile); !rules) return fail(rules.error());
  }
  if (!flags.forwarding.caFile.empty()) {
    if (auto cas = forward::TrustedCAs::fromFile(flags.forwarding.caFile); !cas) return fail(cas.error());
  }
  return {};
}

// The forwarding settings: given flags win, the rest keep their stored
// values on an update. --host or --port given alone go back to host and port.
void applyForwardingFlags(const InstallFlags& flags, const api::ServiceConfig* stored, api::ServiceConfig& cfg) {
  const ListenOptions& f = flags.forwarding;
  if (f.forwardToGiven) {
    cfg.ForwardTo = f.forwardTo;
  } else if (stored != nullptr && !f.targetFlagsGiven) {
    cfg.ForwardTo = stored->ForwardTo;
  }
  cfg.Headers = flags.headersSet || stored == nullptr ? f.headers : stored->Headers;
  cfg.RulesFile = flags.rulesSet || stored == nullptr ? absolutePath(f.rulesFile) : stored->RulesFile;
  cfg.CAFile = flags.caFileSet || stored == nullptr ? absolutePath(f.caFile) : stored->CAFile;
  cfg.Insecure = flags.insecureSet || stored == nullptr ? f.insecure : stored->Insecure;
  cfg.JSON = flags.jsonSet || stored == nullptr ? f.json : stored->JSON;
  cfg.MaxInFlight = flags.maxInFlightSet || stored == nullptr ? f.maxInFlight : stored->MaxInFlight;
  cfg.NoHistory = flags.noHistorySet || stored == nullptr ? !f.history.enabled : stored->NoHistory;
  // Sizes are stored only when they differ from the defaults.
  const HistoryFlags defaults;
  const std::int64_t size = f.history.maxRows == defaults.maxRows ? 0 : f.history.maxRows;
  const std::int64_t mb = f.history.maxMB == defaults.maxMB ? 0 : f.history.maxMB;
  cfg.HistorySize = flags.historySizeSet || stored == nullptr ? size : stored->HistorySize;
  cfg.HistoryMaxMB = flags.historyMaxMBSet || stored == nullptr ? mb : stored->HistoryMaxMB;
  // The default address is not stored, so that a later default reaches the service.
  const std::string addr = f.inspectAddr == kDefaultInspectAddr ? std::string() : f.inspectAddr;
  cfg.InspectAddr = flags.inspectAddrSet || stored == nullptr ? addr : stored->InspectAddr;
  cfg.NoInspect = flags.noInspectSet || stored == nullptr ? !f.inspect : stored->NoInspect;
  const ListenOptions plain;
  cfg.WaitForServer = flags.waitForServerSet || stored == nullptr ? f.waitForServer : stored->WaitForServer;
  const std::string holdFor = f.holdFor == plain.holdFor ? std::string() : f.holdFor;
  const std::int64_t holdMax = f.holdMax == plain.holdMax ? 0 : f.holdMax;
  cfg.HoldFor = flags.holdForSet || stored == nullptr ? holdFor : stored->HoldFor;
  cfg.HoldMax = flags.holdMaxSet || stored == nullptr ? holdMax : stored->HoldMax;
}

std::string forwardText(const api::ServiceConfig& cfg) {
  return cfg.ForwardTo.empty() ? fmt::format("http://{}:{}", cfg.Host, cfg.Port) : cfg.ForwardTo;
}

void waitForDaemonExit(const std::string& installPath) {
  // The steady clock keeps the wait at five seconds even if the system time is changed. Running
  // out of time is not an error: the function just returns and the installation goes on.
  const auto deadline = std::chrono::steady_clock::now() + kDaemonExitWait;
  while (platform::findProcessByExecutable(installPath) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A temporary file beside the destination, renamed into place when complete:
// a failed copy never leaves a truncated program, and a running old copy keeps its file.
Result<void> copyBinary(const std::string& source, const std::string& destination) {
  if (auto made = platform::makeDirs(dirName(destination), 0755); !made) return made;
  // The process id in the name keeps two installs running at once from writing to the same
  // temporary file.
  const std::string temp = fmt::format("{}.tmp{}", destination, platform::processId());
  if (auto wrote = platform::copyFile(source, temp, 0755); !wrote) {
    (void)platform::removeFile(temp);
    return wrote;
  }
  if (auto renamed = platform::renamePath(temp, destination); !renamed) {
    (void)platform::removeFile(temp);
    return renamed;
  }
  return {};
}

Result<std::string> installBinary(Context& ctx) {
  auto self = platform::executablePath();
  if (!self) return failWrap("determine current binary", self.error());
  // Links are resolved first, so that starting the program through a link to the installed copy is
  // recognised as already installed and the file is not copied onto itself.
  auto resolved = platform::resolveSymlinks(*self);
  if (!resolved) return failWrap("resolve binary symlinks", resolved.error());
  const std::string installPath = ctx.store.defaultInstallPath();
  if (*resolved == installPath) {
    ctx.out.write(fmt::format("  Binary already at {} (skipping copy)\n", installPath));
    return installPath;
  }
  ctx.out.write(fmt::format("  Copying binary to {}... ", installPath));
  if (auto copied = copyBinary(*resolved, installPath); !copied) return failWrap("copy binary", copied.error());
  ctx.out.write("done\n");
  return installPath;
}

Result<void> runInstall(Context& ctx, const InstallFlags& flags) {
  auto creds = ctx.store.loadCredentials();
  if (!creds) return fail("not logged in; run 'zendrova login' first");
  if (auto checked = checkForwardingFlags(flags); !checked) return checked;

  auto manager = ctx.newServiceManager();
  auto stored = ctx.store.loadServiceConfig();
  const bool update = manager->isRegistered() && stored.has_value();
  if (update) {
    ctx.out.write("Existing installation detected, updating...\n");
    ctx.out.write("  Stopping service... ");
    (void)manager->stop();
    waitForDaemonExit(ctx.store.defaultInstallPath());
    ctx.out.write("done\n");
  }

  auto installPath = installBinary(ctx);
  if (!installPath) return fail(installPath.error());

  api::ServiceConfig cfg;
  cfg.Port = flags.port;
  cfg.Host = flags.host;
  cfg.Name = flags.name;
  cfg.Endpoints = flags.endpoints;
  cfg.LogFile = ctx.store.defaultLogPath();
  cfg.BinaryPath = *installPath;
  cfg.ServerURL = creds->ServerURL;
  if (update) {
    if (!flags.portSet) cfg.Port = stored->Port;
    if (!flags.hostSet) cfg.Host = stored->Host;
    if (!flags.nameSet) cfg.Name = stored->Name;
    if (!flags.endpointsSet) cfg.Endpoints = stored->Endpoints;
    if (!stored->LogFile.empty()) cfg.LogFile = stored->LogFile;
  }
  applyForwardingFlags(flags, update ? &*stored : nullptr, cfg);

  ctx.out.write(fmt::format("  Saving config to {}... ", ctx.store.serviceConfigPath()));
  if (auto saved = ctx.store.saveServiceConfig(cfg); !saved) return failWrap("save config", saved.error());
  ctx.out.write("done\n");

  ctx.out.write("  Registering service... ");
  if (auto reg = manager->registerTask(cfg); !reg) return failWrap("register service", reg.error());
  ctx.out.write("done\n");

  ctx.out.write("  Starting service... ");
  if (auto started = manager->start(); !started) return failWrap("start service", started.error());
  ctx.out.write("done\n");

  ctx.out.write(fmt::format("\n  Webhooks will be forwarded to {}\n", forwardText(cfg)));
  ctx.out.write(fmt::format("  Logs: {}\n", cfg.LogFile));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> installCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("install", "Install zendrova as a background service",
                                       "Copy the binary to a system-accessible location, save the service "
                                       "configuration, and register a background service that starts "
                                       "automatically on login.");
  cmd->addIntFlag("port", 0, 8080, "Local port to forward webhooks to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to forward webhooks to");
  cmd->addStringFlag("name", 0, "", "Daemon name (defaults to hostname)");
  cmd->addStringFlag("endpoints", 0, "", "Comma-separated endpoint slugs or IDs");
  addForwardingFlags(*cmd);
  addInspectFlags(*cmd);
  addHistoryFlags(*cmd);
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) {
    InstallFlags flags{c.getInt("port"),        c.getString("host"),      c.getString("name"),
                       c.getString("endpoints"), c.flagChanged("port"),    c.flagChanged("host"),
                       c.flagChanged("name"),    c.flagChanged("endpoints")};
    ListenOptions& f = flags.forwarding;
    f.targetFlagsGiven = flags.portSet || flags.hostSet;
    readForwardingFlags(c, f);
    flags.headersSet = c.flagChanged("header");
    flags.rulesSet = c.flagChanged("rules");
    flags.caFileSet = c.flagChanged("ca-file");
    flags.insecureSet = c.flagChanged("insecure");
    flags.jsonSet = c.flagChanged("json");
    flags.maxInFlightSet = c.flagChanged("max-in-flight");
    flags.waitForServerSet = c.flagChanged("wait-for-server");
    flags.holdForSet = c.flagChanged("hold-for");
    flags.holdMaxSet = c.flagChanged("hold-max");
    f.history = readHistoryFlags(c);
    flags.noHistorySet = c.flagChanged("no-history");
    flags.historySizeSet = c.flagChanged("history-size");
    flags.historyMaxMBSet = c.flagChanged("history-max-mb");
    f.inspect = !c.getBool("no-inspect");
    f.inspectAddr = c.getString("inspect-addr");
    flags.inspectAddrSet = c.flagChanged("inspect-addr");
    flags.noInspectSet = c.flagChanged("no-inspect");
    return runInstall(ctx, flags);
  });
  return cmd;
}

}  // namespace zv::cli
