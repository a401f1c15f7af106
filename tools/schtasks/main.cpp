// schtasks: a stand-in for the Windows Task Scheduler's command-line tool,
// enough for zendrova's background service to really run on this system.
//
//   schtasks /Create /TN NAME /XML FILE [/F]   register (or with /F replace) a task
//   schtasks /Delete /TN NAME [/F]             remove it
//   schtasks /Run /TN NAME                     start its program now (ignored while it runs)
//   schtasks /End /TN NAME                     end its program (TERM, KILL after a grace period)
//   schtasks /Query /TN NAME [/FO TABLE|LIST] [/V]
//
// Tasks live in the per-user state folder (see standin_state.h); a started
// program gets the variables stored by setx in its environment.
// $ZV_STANDIN_FAIL naming a verb (such as /Create) makes that call fail as
// the real tool does when access is denied, for tests of the callers' reports.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "standin_state.h"
#include "task_process.h"
#include "task_xml.h"

namespace zv::standin {
namespace {

constexpr auto kEndGrace = std::chrono::seconds(5);

struct Invocation {
  std::string verb;  // lower case, without the slash
  std::map<std::string, std::string> values;  // options with a value, by lower-case name
  bool force = false;
  bool verbose = false;
};

int usageError(const std::string& what) {
  std::fprintf(stderr, "ERROR: %s\nType \"SCHTASKS /?\" for usage.\n", what.c_str());
  return 1;
}

int failure(const std::string& what) {
  std::fprintf(stderr, "ERROR: %s\n", what.c_str());
  return 1;
}

// `args` without the program name.
std::optional<Invocation> parseArgs(const std::vector<std::string>& args, std::string& problem) {
  static const std::map<std::string, std::vector<std::string>> valueOptions{
      {"create", {"tn", "xml"}}, {"delete", {"tn"}}, {"run", {"tn"}}, {"end", {"tn"}}, {"query", {"tn", "fo"}}};
  if (args.empty() || !args[0].starts_with("/")) {
    problem = "Invalid syntax.";
    return std::nullopt;
  }
  Invocation inv;
  inv.verb = asciiLower(args[0].substr(1));
  auto allowed = valueOptions.find(inv.verb);
  if (allowed == valueOptions.end()) {
    problem = fmt::format("Invalid argument/option - '{}'.", args[0]);
    return std::nullopt;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg.starts_with("/") ? asciiLower(arg.substr(1)) : "";
    bool takesValue = std::find(allowed->second.begin(), allowed->second.end(), name) != allowed->second.end();
    if (takesValue && i + 1 < args.size()) {
      inv.values[name] = args[++i];
    } else if (name == "f" && (inv.verb == "create" || inv.verb == "delete")) {
      inv.force = true;
    } else if (name == "v" && inv.verb == "query") {
      inv.verbose = true;
    } else {
      problem = fmt::format("Invalid argument/option - '{}'.", arg);
      return std::nullopt;
    }
  }
  if (!inv.values.contains("tn")) {
    problem = "Invalid syntax. Mandatory option '/TN' is missing.";
    return std::nullopt;
  }
  if (inv.verb == "create" && !inv.values.contains("xml")) {
    problem = "Invalid syntax. Mandatory option '/XML' is missing.";
    return std::nullopt;
  }
  return inv;
}

// "\Zendrova\zv" and "Zendrova\zv" name the same task.
std::string canonicalName(std::string_view name) {
  while (name.starts_with("\\")) name.remove_prefix(1);
  return std::string(name);
}

// A file name for a task: letters, digits, '-', '_' and '.' as they are, the rest as %XX.
std::string fileKey(std::string_view name) {
  std::string key;
  for (unsigned char c : asciiLower(name)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      key += static_cast<char>(c);
    } else {
      key += fmt::format("%{:02X}", c);
    }
  }
  return key;
}

struct TaskFiles {
  std::string definition;  // the task document as registered
  std::string run;         // "PID STARTTIME" of the running program
};

TaskFiles filesOf(const std::string& name) {
  std::string base = joinPath({stateDir(), "tasks", fileKey(name)});
  return {base + ".xml", base + ".run"};
}

std::optional<RunningTask> runningTask(const TaskFiles& files) {
  auto text = platform::readFile(files.run);
  if (!text) return std::nullopt;
  RunningTask task;
  if (std::sscanf(text->c_str(), "%d %" SCNu64, &task.pid, &task.startTime) != 2) return std::nullopt;
  if (!isRunning(task)) return std::nullopt;
  return task;
}

constexpr const char* kNotFound = "The system cannot find the file specified.";

int createTask(const Invocation& inv, const std::string& name, const TaskFiles& files) {
  auto xml = platform::readFile(inv.values.at("xml"));
  if (!xml) return failure(fmt::format("Cannot read the task XML: {}", xml.error().message()));
  if (!parseTaskAction(*xml)) return failure("The task XML is malformed.");
  if (platform::fileExists(files.definition) && !inv.force) {
    return failure(fmt::format("The task \"{}\" already exists; give /F to replace it.", name));
  }
  if (auto saved = writeStateFile(files.definition, *xml); !saved) return failure(saved.error().message());
  std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n", name.c_str());
  return 0;
}

int deleteTask(const std::string& name, const TaskFiles& files) {
  auto removed = platform::removeFile(files.definition);
  if (!removed) return failure(removed.error().isNotExist() ? kNotFound : removed.error().message());
  (void)platform::removeFile(files.run);
  std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
  return 0;
}

int runTask(const std::string& name, const TaskFiles& files) {
  auto xml = platform::readFile(files.definition);
  if (!xml) return failure(kNotFound);
  // Another start while the program runs is ignored, as the task's settings ask.
  if (!runningTask(files)) {
    auto action = parseTaskAction(*xml);
    if (!action) return failure("The task XML is malformed.");
    auto env = loadUserEnvironment();
    if (!env) return failure(env.error().message());
    auto started = startDetached(*action, *env);
    if (!started) return failure(started.error().message());
    auto record = fmt::format("{} {}", started->pid, started->startTime);
    if (auto saved = writeStateFile(files.run, record); !saved) return failure(saved.error().message());
  }
  std::printf("SUCCESS: Attempted to run the scheduled task \"%s\".\n", name.c_str());
  return 0;
}

int endTaskCommand(const std::string& name, const TaskFiles& files) {
  if (!platform::fileExists(files.definition)) return failure(kNotFound);
  if (auto task = runningTask(files)) endTask(*task, kEndGrace);
  (void)platform::removeFile(files.run);
  std::printf("SUCCESS: The scheduled task \"%s\" has been terminated successfully.\n", name.c_str());
  return 0;
}

int queryTask(const Invocation& inv, const std::string& name, const TaskFiles& files) {
  auto xml = platform::readFile(files.definition);
  if (!xml) return failure(kNotFound);
  auto format = asciiLower(inv.values.contains("fo") ? inv.values.at("fo") : "table");
  if (format != "table" && format != "list") return usageError(fmt::format("Invalid value for /FO: '{}'.", format));
  const std::string status = runningTask(files) ? "Running" : "Ready";
  auto slash = name.rfind('\\');
  const std::string folder = "\\" + (slash == std::string::npos ? "" : name.substr(0, slash));
  const std::string shortName = slash == std::string::npos ? name : name.substr(slash + 1);
  std::printf("\nFolder: %s\n", folder.c_str());
  if (format == "table") {
    std::printf("%-40s %-22s %-15s\n", "TaskName", "Next Run Time", "Status");
    std::printf("%s %s %s\n", std::string(40, '=').c_str(), std::string(22, '=').c_str(),
                std::string(15, '=').c_str());
    std::printf("%-40s %-22s %-15s\n", shortName.c_str(), "N/A", status.c_str());
    return 0;
  }
  auto field = [](const char* label, const std::string& value) {
    std::printf("%-38s%s\n", fmt::format("{}:", label).c_str(), value.c_str());
  };
  field("HostName", platform::hostName());
  field("TaskName", "\\" + name);
  field("Next Run Time", "N/A");
  field("Status", status);
  if (inv.verbose) {
    auto action = parseTaskAction(*xml);
    field("Logon Mode", "Interactive only");
    field("Task To Run", action ? action->command + " " + action->arguments : "");
    field("Start In", action ? action->workingDirectory : "");
    field("Scheduled Task State", "Enabled");
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  std::string problem;
  auto inv = parseArgs(args, problem);
  if (!inv) return usageError(problem);
  if (asciiLower(platform::getEnv("ZV_STANDIN_FAIL")) == "/" + inv->verb) {
    std::fputs("ERROR: Access is denied.\n", stderr);
    return 5;
  }
  const std::string name = canonicalName(inv->values.at("tn"));
  const TaskFiles files = filesOf(name);
  if (inv->verb == "create") return createTask(*inv, name, files);
  if (inv->verb == "delete") return deleteTask(name, files);
  if (inv->verb == "run") return runTask(name, files);
  if (inv->verb == "end") return endTaskCommand(name, files);
  return queryTask(*inv, name, files);
}

}  // namespace
}  // namespace zv::standin

int main(int argc, char** argv) { return zv::standin::run(zv::platform::commandLineArguments(argc, argv)); }
