#pragma once
// The inspector of one run of `listen` (or of `zendrova inspect` on its
// own): the server on the chosen address and inspect.json telling other
// commands where it is, both gone when this is destroyed.

#include <memory>
#include <string>

#include "base/error.h"
#include "inspect/delivery_source.h"
#include "inspect/inspect_file.h"
#include "base/json.h"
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
  // `status` is null when no daemon runs beside the page.
  static Result<std::unique_ptr<InspectorRun>> start(DeliverySource& source, const InspectorSettings& settings,
                                                     const std::string& configDir, std::string& warning,
                                                     StatusSource* status = nullptr);

  const InspectServer& server() const { return *server_; }

 private:
  InspectorRun(std::unique_ptr<InspectServer> server, std::unique_ptr<InspectFileGuard> file)
      : server_(std::move(server)), file_(std::move(file)) {}

  std::unique_ptr<InspectServer> server_;
  std::unique_ptr<InspectFileGuard> file_;
};

// The page's address with the secret that opens it in a browser.
std::string openingURL(const std::string& url, const std::string& secret);

// What this user's page at "ADDR:PORT" says of its status, asked with the
// owner's secret: an error when nothing answers there, or something that
// is not this user's page (a stale inspect.json after a kill).
Result<json> askPageStatus(const std::string& address, const std::string& secret, std::chrono::milliseconds timeout);

}  // namespace zv::inspect
