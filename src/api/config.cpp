#include "api/config.h"

#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::api {

// Worked out on every call, so a changed LOCALAPPDATA takes effect at once. Without it the folder
// is .config/zv under the home folder.
std::string ConfigDir() {
  std::string base = platform::getEnv("LOCALAPPDATA");
  if (base.empty()) return joinPath({platform::homeDir(), ".config", "zv"});
  return joinPath({base, "zv"});
}

std::string ServiceConfigPath() { return joinPath({ConfigDir(), "config.json"}); }

std::string DefaultLogPath() { return joinPath({ConfigDir(), "zv.log"}); }

// Unlike ConfigDir, the fallback goes directly under the home folder, without .config.
std::string DefaultInstallPath() {
  std::string base = platform::getEnv("LOCALAPPDATA");
  if (base.empty()) base = platform::homeDir();
  return joinPath({base, "zendrova", "zendrova.exe"});
}

std::string encodeServiceConfig(const ServiceConfig& cfg) {
  ordered_json j;
  j["port"] = cfg.Port;
  j["host"] = cfg.Host;
  if (!cfg.Name.empty()) j["name"] = cfg.Name;
  if (!cfg.Endpoints.empty()) j["endpoints"] = cfg.Endpoints;
  if (!cfg.ServerURL.empty()) j["server_url"] = cfg.ServerURL;
  j["log_file"] = cfg.LogFile;
  j["binary_path"] = cfg.BinaryPath;
  if (!cfg.ForwardTo.empty()) j["forward_to"] = cfg.ForwardTo;
  if (!cfg.Headers.empty()) j["headers"] = cfg.Headers;
  if (!cfg.RulesFile.empty()) j["rules_file"] = cfg.RulesFile;
  if (!cfg.CAFile.empty()) j["ca_file"] = cfg.CAFile;
  if (cfg.Insecure) j["insecure"] = true;
  if (cfg.JSON) j["json"] = true;
  if (cfg.MaxInFlight > 0) j["max_in_flight"] = cfg.MaxInFlight;
  if (cfg.NoHistory) j["no_history"] = true;
  if (cfg.HistorySize > 0) j["history_size"] = cfg.HistorySize;
  if (cfg.HistoryMaxMB > 0) j["history_max_mb"] = cfg.HistoryMaxMB;
  if (!cfg.InspectAddr.empty()) j["inspect_addr"] = cfg.InspectAddr;
  if (cfg.NoInspect) j["no_inspect"] = true;
  if (cfg.WaitForServer) j["wait_for_server"] = true;
  if (!cfg.HoldFor.empty()) j["hold_for"] = cfg.HoldFor;
  if (cfg.HoldMax > 0) j["hold_max"] = cfg.HoldMax;
  return toIndentedJSON(j);
}

Result<ServiceConfig> decodeServiceConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  ServiceConfig cfg;
  auto read = FieldReader(*doc, "ServiceConfig")
                  .integer("port", cfg.Port)
                  .text("host", cfg.Host)
                  .text("name", cfg.Name)
                  .text("endpoints", cfg.Endpoints)
                  .text("server_url", cfg.ServerURL)
                  .text("log_file", cfg.LogFile)
                  .text("binary_path", cfg.BinaryPath)
                  .text("forward_to", cfg.ForwardTo)
                  .textList("headers", cfg.Headers)
                  .text("rules_file", cfg.RulesFile)
                  .text("ca_file", cfg.CAFile)
                  .boolean("insecure", cfg.Insecure)
                  .boolean("json", cfg.JSON)
                  .integer("max_in_flight", cfg.MaxInFlight)
                  .boolean("no_history", cfg.NoHistory)
                  .integer("history_size", cfg.HistorySize)
                  .integer("history_max_mb", cfg.HistoryMaxMB)
                  .text("inspect_addr", cfg.InspectAddr)
                  .boolean("no_inspect", cfg.NoInspect)
                  .boolean("wait_for_server", cfg.WaitForServer)
                  .text("hold_for", cfg.HoldFor)
                  .integer("hold_max", cfg.HoldMax)
                  .finish();
  if (!read) return fail(read.error());
  return cfg;
}

// A file that cannot be read is an error, not an empty configuration; the caller decides what a
// missing one means.
Result<ServiceConfig> LoadServiceConfig() {
  auto data = platform::readFile(ServiceConfigPath());
  if (!data) return fail(data.error());
  return decodeServiceConfig(*data);
}

Result<void> saveStateFile(const std::string& path, const std::string& contents) {
  // The folder has to exist before the file can be put into it. On a first run this creates it,
  // open to the owner alone.
  if (auto dir = platform::makeDirs(dirName(path), 0700); !dir) return dir;
  return platform::replaceFile(path, contents, 0600);
}

Result<void> SaveServiceConfig(const ServiceConfig& cfg) {
  return saveStateFile(ServiceConfigPath(), encodeServiceConfig(cfg));
}

}  // namespace zv::api
