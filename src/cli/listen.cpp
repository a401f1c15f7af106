#include <cstdio>
#include <stop_token>

#include <fmt/format.h>

#include "base/platform.h"
#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/emitter.h"
#include "cli/hooks.h"
#include "cli/logging.h"
#include "cli/version.h"
#include "daemon/run.h"
#include "daemon/ws_url.h"

namespace zv::cli {

namespace {

constexpr auto kCredentialsRetry = std::chrono::seconds(30);

Result<std::string> daemonWSURL(const std::string& serverURL, const std::string& endpoints) {
  return daemon::WSURL(serverURL, endpoints);
}

}  // namespace

Result<void> runListen(std::int64_t port, const std::string& host, const std::string& name,
                       const std::string& endpoints) {
  const bool service = isServiceMode();
  if (service) {
    if (auto logging = setupServiceLogging(); !logging) {
      std::fprintf(stderr, "failed to set up service logging: %s\n", logging.error().message().c_str());
    }
  }

  Result<daemon::Credentials> creds = loadCredentials();
  while (!creds) {
    if (!service) return failWrap("not logged in; run 'zendrova login' first", creds.error());
    printOut("[service] credentials not found, retrying in 30s... (run 'zendrova login' to authenticate)\n");
    daemon::sleepCtx(std::stop_token{}, kCredentialsRetry);
    creds = loadCredentials();
  }

  daemon::Config cfg;
  cfg.ServerURL = creds->ServerURL.empty() ? daemon::DefaultServerURL : creds->ServerURL;
  cfg.Name = name.empty() ? platform::hostName() : name;
  cfg.Host = host;
  cfg.Port = port;
  cfg.Endpoints = endpoints;
  cfg.Version = version;
  cfg.ServiceMode = service;

  auto tunnelURL = daemonWSURL(cfg.ServerURL, endpoints);
  if (!tunnelURL) return fail(tunnelURL.error());
  printOut(fmt::format("Forwarding webhooks to http://{}:{}\n", host, port));
  printOut(fmt::format("Connecting to {}\n\n", *tunnelURL));

  // Run stops every delivery and ping before it returns, so nothing reports
  // to the emitter after it.
  cliEmitter emitter;
  std::stop_source neverStopped;
  auto run = daemon::Run(neverStopped.get_token(), cfg, *creds, emitter);
  emitter.flush();
  if (!run) return run;
  printOut("Connection closed.\n");
  return {};
}

std::unique_ptr<Command> listenCmd() {
  auto cmd = std::make_unique<Command>(
      "listen", "Start local tunnel daemon",
      "Connect to the Zendrova server via WebSocket and forward incoming webhooks to a local HTTP server.");
  cmd->addIntFlag("port", 0, 8080, "Local port to forward webhooks to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to forward webhooks to");
  cmd->addStringFlag("name", 0, "", "Daemon name (defaults to hostname)");
  cmd->addStringFlag("endpoints", 0, "", "Comma-separated endpoint slugs or IDs to listen on");
  cmd->setAction([](Command& c, const std::vector<std::string>&) {
    return runListen(c.getInt("port"), c.getString("host"), c.getString("name"), c.getString("endpoints"));
  });
  return cmd;
}

}  // namespace zv::cli
