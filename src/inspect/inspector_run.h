#pragma once
// The inspector of one run of `listen` (or of `zendrova inspect` on its
// own): the server on the chosen address and inspect.json telling other
// commands where it is, both gone when this is destroyed.

#include <memory>
#include <string>

#include "base/error.h"
#include "inspect/delivery_source.h"
#include "inspect/inspect_file.h"
#include "inspect/inspect_server.h"

namespace zv::inspect {

inline constexpr std::string_view kDefaultInspectAddress = "127.0.0.1:4040";

struct InspectorSettings {
  std::string address{kDefaultInspectAddress};
  bool addressGiven = false;  // --inspect-addr on the command line: only that port, loopback or not
};

class InspectorRun {
 public:
  // `warning` is set when the page is reachable from other machines.
  static Result<std::unique_ptr<InspectorRun>> start(DeliverySource& source, const InspectorSettings& settings,
                                                     const std::string& configDir, std::string& warning);

  const InspectServer& server() const { return *server_; }

 private:
  InspectorRun(std::unique_ptr<InspectServer> server, std::unique_ptr<InspectFileGuard> file)
      : server_(std::move(server)), file_(std::move(file)) {}

  std::unique_ptr<InspectServer> server_;
  std::unique_ptr<InspectFileGuard> file_;
};

// Whether something accepts connections at "ADDR:PORT" (a running
// daemon's inspector), trying for at most `timeout`.
bool inspectorAnswers(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace zv::inspect
