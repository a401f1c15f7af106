#pragma once
// Local state: the configuration folder, the service configuration file and
// the default locations of the service log and the installed program.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv::api {

struct ServiceConfig {
  std::int64_t Port = 0;
  std::string Host;
  std::string Name;       // omitted from the file when empty
  std::string Endpoints;  // omitted from the file when empty
  std::string ServerURL;  // omitted from the file when empty
  std::string LogFile;
  std::string BinaryPath;
  // The `listen` flags added later; each is left out of the file when empty
  // or false, so files written before them read the same.
  std::string ForwardTo{};             // replaces Host and Port when set
  std::vector<std::string> Headers{};  // "Name: value"
  std::string RulesFile{};
  std::string CAFile{};
  bool Insecure = false;
  bool JSON = false;
  std::int64_t MaxInFlight = 0;  // local requests at once; 0: as descriptors allow
  // The delivery history; 0 for the sizes: the defaults.
  bool NoHistory = false;
  std::int64_t HistorySize = 0;
  std::int64_t HistoryMaxMB = 0;
  // The inspector page: its address when not the default, or none at all.
  std::string InspectAddr{};
  bool NoInspect = false;
  // Waiting for a local server that is down; empty and 0: the defaults.
  bool WaitForServer = false;
  std::string HoldFor{};
  std::int64_t HoldMax = 0;

  bool operator==(const ServiceConfig&) const = default;
};

std::string ConfigDir();
std::string ServiceConfigPath();
std::string DefaultLogPath();
std::string DefaultInstallPath();

Result<ServiceConfig> LoadServiceConfig();
Result<void> SaveServiceConfig(const ServiceConfig& cfg);

// The file form of a record, and back (exposed for tests and tools).
std::string encodeServiceConfig(const ServiceConfig& cfg);
Result<ServiceConfig> decodeServiceConfig(std::string_view text);

// Creates the file's folder (0700) and replaces the file (0600 when new) in one step:
// an interrupted save leaves the previous contents.
Result<void> saveStateFile(const std::string& path, const std::string& contents);

}  // namespace zv::api
