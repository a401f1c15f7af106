#pragma once
// The background service as a per-user task of the Windows Task Scheduler,
// driven through its command-line tools `schtasks` and `setx` (on other
// systems the stand-ins under tools/ answer to the same calls).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "api/config.h"
#include "cli/state_store.h"

namespace zv::cli {

struct ServiceStatus {
  bool Running = false;
  int PID = 0;  // 0 when not running
  std::string BinaryPath;
  std::string LogFile;
  std::string Host;
  std::int64_t Port = 0;
  std::string ForwardTo{};  // replaces Host and Port when set
};

class serviceManager {
 public:
  virtual ~serviceManager() = default;
  virtual bool isRegistered() = 0;
  // `register` is a C++ keyword.
  virtual Result<void> registerTask(const api::ServiceConfig& config) = 0;
  virtual Result<void> start() = 0;
  virtual Result<ServiceStatus> status() = 0;
  virtual Result<void> stop() = 0;
  virtual Result<void> unregister() = 0;
};

class windowsServiceManager final : public serviceManager {
 public:
  // The task document is kept in the store's folder; the status reads the
  // stored service configuration.
  explicit windowsServiceManager(StateStore& store);
  bool isRegistered() override;
  Result<void> registerTask(const api::ServiceConfig& config) override;
  Result<void> start() override;
  Result<ServiceStatus> status() override;
  Result<void> stop() override;
  Result<void> unregister() override;

 private:
  StateStore& store_;
  std::string xmlPath_;
};

std::unique_ptr<serviceManager> newServiceManager(StateStore& store);

// The task's path in the Task Scheduler.
inline constexpr std::string_view taskName = "Zendrova\\zv";

// The values filled into the task document.
struct taskXMLData {
  std::string BinaryPath;
  std::int64_t Port = 0;
  std::string Host;
  std::string Name;
  std::string Endpoints;
  std::string WorkingDir;
  // The forwarding flags (headers stay in the service configuration: they
  // may hold credentials).
  std::string ForwardTo{};
  std::string RulesFile{};
  std::string CAFile{};
  bool Insecure = false;
  bool JSON = false;
  std::int64_t MaxInFlight = 0;  // 0: not given
  bool NoHistory = false;
  std::int64_t HistorySize = 0;   // 0: not given
  std::int64_t HistoryMaxMB = 0;  // 0: not given
  std::string InspectAddr{};      // empty: the default
  bool NoInspect = false;
  bool WaitForServer = false;
  std::string HoldFor{};       // empty: not given
  std::int64_t HoldMax = 0;    // 0: not given
};

// The daemon's argument line, each value quoted by the Windows rules when it needs it.
std::string taskArguments(const taskXMLData& data);
// The complete task document.
std::string renderTaskXML(const taskXMLData& data);
// Whether the detailed task query's output reports the task as running (the last "Status:" line counts).
bool taskListShowsRunning(std::string_view output);

}  // namespace zv::cli
