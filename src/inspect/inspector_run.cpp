#include "inspect/inspector_run.h"

#include "base/platform/platform.h"
#include "inspect/inspect_address.h"
#include "inspect/owner_secret.h"

namespace zv::inspect {

Result<std::unique_ptr<InspectorRun>> InspectorRun::start(DeliverySource& source, const InspectorSettings& settings,
                                                          const std::string& configDir, std::string& warning,
                                                          StatusSource* status) {
  auto address = parseInspectAddress(settings.address);
  if (!address) return std::unexpected(address.error());
  if (!isLoopbackHost(address->host) && !settings.addressGiven)
    return fail("the inspector listens beyond loopback only with --inspect-addr given explicitly");
  auto secret = loadOwnerSecret(configDir);
  if (!secret) return failWrap("inspector secret", secret.error());
  ServerOptions options;
  options.secret = std::move(*secret);
  options.secretFile = ownerSecretPath(configDir);
  options.status = status;
  options.host = address->host;
  options.port = address->port;
  options.exactPort = settings.addressGiven;
  auto server = InspectServer::start(source, options);
  if (!server) return std::unexpected(server.error());
  if (!isLoopbackHost(address->host))
    warning = "warning: the inspector at " + (*server)->url() +
              " can be reached from other machines; whoever reaches it sees the recorded webhooks";
  auto file = std::make_unique<InspectFileGuard>(
      inspectFilePath(configDir),
      InspectFile{(*server)->url(), (*server)->address(), platform::processId()});
  if (!file->written()) return std::unexpected(file->written().error());
  return std::unique_ptr<InspectorRun>(new InspectorRun(std::move(*server), std::move(file)));
}

}  // namespace zv::inspect
