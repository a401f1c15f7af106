#include "cli/background/task_scheduler.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "base/win_cmdline.h"
#include "base/xml_text.h"

namespace zv::cli {

namespace {

// The task document; {0} is the program, {1} its argument line, {2} its folder.
// The format string is checked when the program is built, so preparing it cannot fail at run time.
constexpr std::string_view kTaskTemplate = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Zendrova Webhook Tunnel</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{0}</Command>
      <Arguments>{1}</Arguments>
      <WorkingDirectory>{2}</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)";

// Go's text for how a finished tool ended; a tool we ended for taking too
// long says so.
std::string runErrorText(const platform::ToolOutput& out) {
  if (out.timedOut) return "killed: no answer within " + zv::formatDuration(platform::toolTimeLimit);
  if (out.exitCode < 0) return "signal: terminated abnormally";
  return fmt::format("exit status {}", out.exitCode);
}

// Runs schtasks with the task's name after `verb`; on failure the error
// "<what>: <trimmed output>: <run error>".
Result<void> runTaskTool(std::string_view what, std::string verb, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{std::move(verb), "/TN", std::string(taskName)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto ran = platform::runTool("schtasks", args);
  if (!ran) return fail(Error::wrap(fmt::format("{}: ", what), ran.error()));
  if (ran->exitCode != 0) {
    return fail(fmt::format("{}: {}: {}", what, zv::trimSpace(ran->output), runErrorText(*ran)));
  }
  return {};
}

}  // namespace

std::string taskArguments(const taskXMLData& data) {
  std::string line = data.ForwardTo.empty()
                         ? fmt::format("listen --port {} --host {}", data.Port, quoteWindowsArg(data.Host))
                         : "listen --forward-to " + quoteWindowsArg(data.ForwardTo);
  if (!data.Name.empty()) line += " --name " + quoteWindowsArg(data.Name);
  if (!data.Endpoints.empty()) line += " --endpoints " + quoteWindowsArg(data.Endpoints);
  if (!data.RulesFile.empty()) line += " --rules " + quoteWindowsArg(data.RulesFile);
  if (!data.CAFile.empty()) line += " --ca-file " + quoteWindowsArg(data.CAFile);
  if (data.Insecure) line += " --insecure";
  if (data.JSON) line += " --json";
  if (data.MaxInFlight > 0) line += fmt::format(" --max-in-flight {}", data.MaxInFlight);
  if (data.NoHistory) line += " --no-history";
  if (data.HistorySize > 0) line += fmt::format(" --history-size {}", data.HistorySize);
  if (data.HistoryMaxMB > 0) line += fmt::format(" --history-max-mb {}", data.HistoryMaxMB);
  if (data.NoInspect) line += " --no-inspect";
  else if (!data.InspectAddr.empty()) line += " --inspect-addr " + quoteWindowsArg(data.InspectAddr);
  if (data.WaitForServer) line += " --wait-for-server";
  if (!data.HoldFor.empty()) line += " --hold-for " + quoteWindowsArg(data.HoldFor);
  if (data.HoldMax > 0) line += fmt::format(" --hold-max {}", data.HoldMax);
  return line;
}

std::string renderTaskXML(const taskXMLData& data) {
  return fmt::format(kTaskTemplate, xmlEscape(data.BinaryPath), xmlEscape(taskArguments(data)),
                     xmlEscape(data.WorkingDir));
}

bool taskListShowsRunning(std::string_view output) {
  bool running = false;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = zv::trimSpace(line);
    if (line.starts_with("Status:")) running = zv::trimSpace(line.substr(7)) == "Running";
  }
  return running;
}

windowsServiceManager::windowsServiceManager(StateStore& store)
    : store_(store), xmlPath_(joinPath({store.configDir(), "zv-task.xml"})) {}

std::unique_ptr<serviceManager> newServiceManager(StateStore& store) {
  return std::make_unique<windowsServiceManager>(store);
}

bool windowsServiceManager::isRegistered() {
  auto ran = platform::runTool("schtasks", {"/Query", "/TN", std::string(taskName)});
  return ran && ran->exitCode == 0;
}

Result<void> windowsServiceManager::registerTask(const api::ServiceConfig& config) {
  // The results are not checked: a missing variable shows up as a daemon in console mode.
  (void)platform::runTool("setx", {"ZV_SERVICE", "1"});
  if (!config.ServerURL.empty()) (void)platform::runTool("setx", {"ZV_SERVER_URL", config.ServerURL});

  taskXMLData data{config.BinaryPath, config.Port,      config.Host,     config.Name,
                   config.Endpoints,  dirName(config.BinaryPath), config.ForwardTo, config.RulesFile,
                   config.CAFile,     config.Insecure,  config.JSON,      config.MaxInFlight,
                   config.NoHistory,  config.HistorySize, config.HistoryMaxMB, config.InspectAddr,
                   config.NoInspect,  config.WaitForServer, config.HoldFor, config.HoldMax};
  if (auto saved = platform::replaceFile(xmlPath_, renderTaskXML(data), 0600); !saved) {
    return failWrap("create task XML", saved.error());
  }
  return runTaskTool("register task", "/Create", {"/XML", xmlPath_, "/F"});
}

Result<void> windowsServiceManager::unregister() {
  if (auto deleted = runTaskTool("delete task", "/Delete", {"/F"}); !deleted) return deleted;
  (void)platform::removeFile(xmlPath_);
  return {};
}

Result<void> windowsServiceManager::start() { return runTaskTool("start task", "/Run"); }

Result<void> windowsServiceManager::stop() { return runTaskTool("stop task", "/End"); }

Result<ServiceStatus> windowsServiceManager::status() {
  ServiceStatus st;
  if (auto cfg = store_.loadServiceConfig()) {
    st.BinaryPath = cfg->BinaryPath;
    st.LogFile = cfg->LogFile;
    st.Host = cfg->Host;
    st.Port = cfg->Port;
    st.ForwardTo = cfg->ForwardTo;
  }
  auto ran = platform::runTool("schtasks", {"/Query", "/TN", std::string(taskName), "/FO", "LIST", "/V"});
  if (!ran || ran->exitCode != 0) return st;
  st.Running = taskListShowsRunning(ran->output);
  if (st.Running) {
    st.PID = platform::findProcessByExecutable(st.BinaryPath.empty() ? store_.defaultInstallPath() : st.BinaryPath);
  }
  return st;
}

}  // namespace zv::cli
