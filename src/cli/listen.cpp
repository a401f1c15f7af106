#include <cstdio>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "api/server_url.h"
#include "base/platform/platform.h"
#include "cli/commands.h"
#include "cli/console/emitter.h"
#include "cli/console/event_json.h"
#include "inspect/inspector_run.h"
#include "inspect/owner_secret.h"
#include "cli/listen_options.h"
#include "cli/background/service_log.h"
#include "forward/rules_file.h"
#include "cli/version.h"
#include "daemon/daemon.h"
#include "history/store.h"
#include "signature/secrets_file.h"
#include "tunnel/run.h"
#include "tunnel/ws_url.h"

namespace zv::cli {

namespace {

constexpr auto kCredentialsRetry = std::chrono::seconds(30);

Result<std::string> daemonWSURL(const std::string& serverURL, const std::string& endpoints) {
  return tunnel::WSURL(serverURL, endpoints);
}

// What the new flags add to the run, read and checked before it starts.
struct ForwardingSetup {
  std::map<std::string, std::string> headers;
  std::shared_ptr<const forward::TrustedCAs> extraCAs;
  std::shared_ptr<forward::RuleSet> rules;
  std::string rulesText;  // the text the rules were read from
};

Result<ForwardingSetup> prepareForwarding(Context& ctx, const ListenOptions& opts, bool service) {
  ForwardingSetup setup;
  if (auto target = checkTargetFlags(opts); !target) return fail(target.error());
  if (auto limit = checkMaxInFlight(opts); !limit) return fail(limit.error());
  std::vector<std::string> headerFlags = opts.headers;
  // The service takes its headers from the stored configuration: they may
  // hold credentials, which do not belong in the task's argument line.
  if (service && headerFlags.empty()) {
    if (auto stored = ctx.store.loadServiceConfig()) headerFlags = stored->Headers;
  }
  auto headers = parseHeaderFlags(headerFlags);
  if (!headers) return fail(headers.error());
  setup.headers = std::move(*headers);
  if (!opts.caFile.empty()) {
    auto cas = forward::TrustedCAs::fromFile(opts.caFile);
    if (!cas) return fail(cas.error());
    setup.extraCAs = std::move(*cas);
  }
  if (!opts.rulesFile.empty()) {
    auto text = platform::readFile(opts.rulesFile);
    if (!text) return failWrap(fmt::format("rules file {}", opts.rulesFile), text.error());
    auto rules = forward::parseRules(*text);
    if (!rules) return failWrap(fmt::format("rules file {}", opts.rulesFile), rules.error());
    setup.rules = std::make_shared<forward::RuleSet>(std::move(*rules));
    setup.rulesText = std::move(*text);
  }
  return setup;
}

// The service's line while it waits for a login, in the form the run's
// other lines take: a JSON object with --json, else "[service] ...".
std::string credentialsWaitLine(const Context& ctx, bool json) {
  tunnel::Event e;
  e.Kind = tunnel::kinds::info;
  e.Message = "credentials not found, retrying in 30s... (run 'zendrova login' to authenticate)";
  return json ? renderEventJSON(e, ctx.now()) : renderEvent(e);
}

// The emitter's threads call the clock: they end before the context does.
cliEmitter::Options emitterOptions(const Context& ctx, const ListenOptions& opts) {
  cliEmitter::Options options;
  if (opts.json) {
    options.render = [&ctx](const tunnel::Event& e) {
      // Kinds that print nothing on the console have no line here either.
      if (e.Kind == tunnel::kinds::authExpired || e.Kind.empty()) return std::string();
      return renderEventJSON(e, ctx.now());
    };
    options.droppedNotice = [&ctx](std::size_t n) { return droppedLinesJSON(n, ctx.now()); };
  } else {
    const bool showTarget = !opts.rulesFile.empty();
    if (noColour(ctx)) {
      // The lines are coloured whatever the output; NO_COLOR alone takes
      // the colour out (the text itself is terminal-safe, so the only
      // escape sequences in a line are its colour's).
      options.render = [showTarget](const tunnel::Event& e) { return stripANSI(renderEvent(e, showTarget)); };
    } else if (showTarget) {
      options.render = [](const tunnel::Event& e) { return renderEvent(e, true); };
    }
  }
  return options;
}

}  // namespace

Result<void> runListen(Context& ctx, const ListenOptions& opts) {
  // Ctrl+C and termination requests stop the daemon, which finishes what it
  // holds and then ends the process as the request would have.
  auto stopSignal = ctx.watchStopSignals();
  const std::stop_token stop = stopSignal->token();
  auto endByTheStop = [&stopSignal]() -> Result<void> {
    stopSignal->endProcess();
    return {};
  };
  const bool service = isServiceMode(ctx.getEnv);
  if (service) {
    if (auto logging = setupServiceLogging(ctx.store); !logging) {
      ctx.err.write(fmt::format("failed to set up service logging: {}\n", logging.error().message()));
    }
  }
  if (auto h = checkHistoryFlags(opts.history); !h) return h;
  auto holdFor = checkHoldFlags(opts);
  if (!holdFor) return fail(holdFor.error());
  auto setup = prepareForwarding(ctx, opts, service);
  if (!setup) return fail(setup.error());

  Result<api::Credentials> creds = ctx.store.loadCredentials();
  while (!creds) {
    if (!service) return failWrap("not logged in; run 'zendrova login' first", creds.error());
    ctx.out.write(credentialsWaitLine(ctx, opts.json));
    if (tunnel::sleepCtx(stop, kCredentialsRetry)) return endByTheStop();
    creds = ctx.store.loadCredentials();
  }

  tunnel::Config cfg;
  cfg.ServerURL = api::serverURLOr(creds->ServerURL);
  cfg.Name = opts.name.empty() ? platform::hostName() : opts.name;
  cfg.Host = opts.host;
  cfg.Port = opts.port;
  cfg.Endpoints = opts.endpoints;
  cfg.Version = version;
  cfg.ServiceMode = service;
  if (opts.forwardToGiven) cfg.ForwardTo = opts.forwardTo;
  cfg.LiveRules = setup->rules;
  cfg.ExtraHeaders = setup->headers;
  cfg.ExtraCAs = setup->extraCAs;
  cfg.InsecureLocalTLS = opts.insecure;
  cfg.MaxInFlight = static_cast<std::size_t>(opts.maxInFlight);

  auto tunnelURL = daemonWSURL(cfg.ServerURL, opts.endpoints);
  if (!tunnelURL) return fail(tunnelURL.error());
  // With --json, standard output carries event lines alone.
  auto say = [&ctx, &opts](std::string_view text) { (opts.json ? ctx.err : ctx.out).write(text); };
  const std::string target = cfg.ForwardTo.empty() ? fmt::format("http://{}:{}", opts.host, opts.port) : cfg.ForwardTo;
  say(fmt::format("Forwarding webhooks to {}\n", target));
  if (setup->rules) {
    const std::size_t count = setup->rules->current()->size();
    say(fmt::format("Rules: {} from {} (reloaded when the file changes)\n", count, opts.rulesFile));
  }
  if (opts.insecure) say("warning: TLS certificates of HTTPS local targets are not verified (--insecure)\n");
  say(fmt::format("Connecting to {}\n\n", *tunnelURL));

  daemon::DaemonSettings settings;
  settings.run = std::move(cfg);
  settings.credentials = std::move(*creds);
  settings.credentialStore = &ctx.store.credentialStore();
  settings.configDir = ctx.store.configDir();
  settings.history.enabled = opts.history.enabled;
  settings.history.path = history::historyPath(settings.configDir);
  settings.history.caps.maxRows = opts.history.maxRows;
  settings.history.caps.maxBytes = opts.history.maxMB << 20;
  settings.page.enabled = opts.inspect;
  settings.page.address = {opts.inspectAddr, opts.inspectAddrGiven};
  if (setup->rules) settings.rules = {opts.rulesFile, setup->rulesText, setup->rules};
  settings.secretsPath = signature::secretsPath(settings.configDir);
  settings.startNotice = [&ctx](const std::string& line) { ctx.err.write(line + "\n"); };
  settings.waitForServer.enabled = opts.waitForServer;
  settings.waitForServer.maxAge = std::chrono::milliseconds(*holdFor);
  settings.waitForServer.maxCount = static_cast<std::size_t>(opts.holdMax);

  // The emitter outlives the daemon: the daemon's parts report to it until
  // they have stopped.
  cliEmitter emitter(emitterOptions(ctx, opts));
  Result<void> run;
  {
    daemon::Daemon daemon(std::move(settings), emitter);
    // Standard output keeps its lines; the service's log gets nothing new.
    if (!service && opts.inspect) {
      if (auto url = daemon.pageURL()) {
        const std::string& warning = daemon.pageWarning();
        // Only a person at a terminal gets the address that opens the page:
        // anywhere else (a CI log) it would hand the secret on.
        std::string shown = *url;
        if (platform::isTerminal(platform::StdStream::Error)) {
          if (auto secret = inspect::loadOwnerSecret(ctx.store.configDir())) shown = inspect::openingURL(*url, *secret);
        }
        ctx.err.write(fmt::format("Inspector: {}\n{}", shown, warning.empty() ? "" : warning + "\n"));
      } else {
        ctx.err.write(fmt::format("warning: inspector not started: {}\n", daemon.pageProblem()));
      }
    }
    run = daemon.run(stop);
  }
  emitter.flush();
  if (stop.stop_requested()) return endByTheStop();
  if (!run) return run;
  say("Connection closed.\n");
  return {};
}

std::unique_ptr<cmdline::Command> listenCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "listen", "Start local tunnel daemon",
      "Connect to the Zendrova server via WebSocket and forward incoming webhooks to a local HTTP server.");
  cmd->addIntFlag("port", 0, 8080, "Local port to forward webhooks to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to forward webhooks to");
  cmd->addStringFlag("name", 0, "", "Daemon name (defaults to hostname)");
  cmd->addStringFlag("endpoints", 0, "", "Comma-separated endpoint slugs or IDs to listen on");
  addForwardingFlags(*cmd);
  addInspectFlags(*cmd);
  addHistoryFlags(*cmd);
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) {
    ListenOptions opts;
    opts.port = c.getInt("port");
    opts.host = c.getString("host");
    opts.name = c.getString("name");
    opts.endpoints = c.getString("endpoints");
    opts.targetFlagsGiven = c.flagChanged("host") || c.flagChanged("port");
    readForwardingFlags(c, opts);
    opts.inspect = !c.getBool("no-inspect");
    opts.inspectAddr = c.getString("inspect-addr");
    opts.inspectAddrGiven = c.flagChanged("inspect-addr");
    opts.history = readHistoryFlags(c);
    return runListen(ctx, opts);
  });
  return cmd;
}

}  // namespace zv::cli
