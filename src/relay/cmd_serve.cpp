/*
 * Runs the two long-lived servers of the program: the relay and a sample receiver for webhooks.
 * Both take their address from the same flag parsing and hand a request handler and a callback to
 * one serve function; the callback gets the actual port and prints the address. The relay first
 * prepares its data folder in a fixed order: create, lock, open the store, then seed.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "relay/data_lock.h"
#include "relay/demo_seed.h"
#include "relay/options.h"
#include "relay/relay_app.h"
#include "relay/relay_commands.h"
#include "relay/sample_receiver.h"
#include "relay/server.h"

namespace zv::relay {

namespace {

// Flushed so that a script reading the output through a pipe sees the "Listening on" line while
// the server is still running.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Fills in host and port only; certificates and the body limit keep their defaults unless the
// caller sets them.
Result<ServerOptions> listenOptions(const cmdline::Command& cmd) {
  auto where = parseListenAddress(cmd.getString("listen"));
  if (!where) return fail(where.error());
  ServerOptions o;
  o.host = where->host;
  o.port = where->port;
  return o;
}

std::string urlOf(const ServerOptions& o, unsigned short port) {
  const bool v6 = o.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", o.tlsCertFile.empty() ? "http" : "https", v6 ? "[" : "", o.host,
                     v6 ? "]" : "", port);
}

void showDemoLogin(const std::string& url, const std::string& dataDir) {
  const std::string passwordFile = demoPasswordPath(dataDir);
  // The file is missing when the store had users before demo mode was first used, and then there
  // is no login to show.
  if (!platform::fileExists(passwordFile)) return;
  say(fmt::format("Demo login ({} owns the endpoints github and stripe):\n"
                  "  zendrova login --server {} --email {} --password-stdin < {}\n",
                  kDemoEmail, url, kDemoEmail, passwordFile));
}

Result<void> runServe(const cmdline::Command& cmd) {
  auto options = listenOptions(cmd);
  if (!options) return fail(options.error());
  options->tlsCertFile = cmd.getString("tls-cert");
  options->tlsKeyFile = cmd.getString("tls-key");
  // Tested before the cast below, which would turn -1 into a huge unsigned limit.
  if (cmd.getInt("max-body") < 1) return fail("--max-body must be at least 1");
  options->maxBodyBytes = static_cast<std::size_t>(cmd.getInt("max-body"));
  if (cmd.getInt("token-ttl") < 1) return fail("--token-ttl must be at least 1 second");
  const std::chrono::seconds accessTTL(cmd.getInt("token-ttl"));

  const std::string dataDir = cmd.getString("data");
  // Must come before the lock, which needs an existing folder. Mode 0700 keeps a newly made folder
  // to its owner.
  if (auto made = platform::makeDirs(dataDir, 0700); !made) return fail(made.error());
  // Held until the relay stops; a second relay on the folder stops here.
  auto lock = DataFolderLock::acquire(dataDir);
  if (!lock) return fail(lock.error());
  // Opened only once the lock is held, so a second relay is turned away before it touches the
  // store or seeds it.
  auto store = Store::open(dataDir);
  if (!store) return fail(store.error());
  const bool demo = cmd.getBool("demo");
  bool seeded = false;
  if (demo) {
    auto s = seedDemo(**store, dataDir);
    if (!s) return failWrap("seed demo data", s.error());
    // True only when this start created the data; a later start with --demo finds users and leaves
    // them as they are.
    seeded = *s;
  }

  // The app works on the store by reference, so it is declared after it. Locals are destroyed in
  // reverse: app, store and last the lock. Refresh tokens live 30 days.
  RelayApp app(**store, accessTTL, std::chrono::hours(24 * 30));
  return serve(*options, &app, [&app](const HttpRequest& r) { return app.handlePlain(r); },
               [&](unsigned short port) {
                 const std::string url = urlOf(*options, port);
                 say("zendrova-relay: a development relay, not a production service\n");
                 say(fmt::format("Listening on {}\n", url));
                 // Doubled braces print as single ones, so the line ends in /hooks/{slug}.
                 say(fmt::format("  data folder: {}\n  webhooks:    {}/hooks/{{slug}}\n", dataDir, url));
                 if (seeded) say("Created the demo user and endpoints.\n");
                 // Depends on the flag and not on seeding, so the login is shown again on later
                 // demo starts.
                 if (demo) showDemoLogin(url, dataDir);
               });
}

Result<void> runSampleReceiver(const cmdline::Command& cmd) {
  auto options = listenOptions(cmd);
  if (!options) return fail(options.error());
  // No relay app is passed: the receiver has neither store nor tunnel and answers through a plain
  // function.
  return serve(*options, nullptr, sampleReceiverAnswer, [&](unsigned short port) {
    say(fmt::format("Sample receiver listening on {}\n", urlOf(*options, port)));
  });
}

}  // namespace

std::unique_ptr<cmdline::Command> serveCmd() {
  auto cmd = std::make_unique<cmdline::Command>(
      "serve", "Run the relay",
      "Serve the REST API, the tunnel (/v1/tunnel/connect) and the public webhook entrance (/hooks/{slug}).\n"
      "Port 0 picks a free port; the line \"Listening on URL\" names it. Stops on Ctrl+C or SIGTERM.");
  addDataFlag(*cmd);
  cmd->addStringFlag("listen", 0, "127.0.0.1:8787", "Address and port to listen on");
  cmd->addStringFlag("tls-cert", 0, "", "PEM certificate chain file; serves HTTPS and wss with --tls-key");
  cmd->addStringFlag("tls-key", 0, "", "PEM private key file for --tls-cert");
  cmd->addBoolFlag("demo", 0, false, "Create a demo user and endpoints in an empty store and show how to log in");
  // 900 seconds is 15 minutes. runServe refuses values below 1.
  cmd->addIntFlag("token-ttl", 0, 900, "Lifetime of access tokens in seconds");
  cmd->addIntFlag("max-body", 0, 1024 * 1024, "Largest request body accepted, in bytes");
  cmd->setAction([](cmdline::Command& self, const std::vector<std::string>&) { return runServe(self); });
  return cmd;
}

std::unique_ptr<cmdline::Command> sampleReceiverCmd() {
  auto cmd = std::make_unique<cmdline::Command>(
      "sample-receiver", "Run a small local server that prints each webhook",
      "A stand-in for your own server in demos: prints every request it gets and answers with a JSON summary.");
  // The port differs from the relay's default 8787, so both can run side by side without flags.
  cmd->addStringFlag("listen", 0, "127.0.0.1:8080", "Address and port to listen on");
  cmd->setAction([](cmdline::Command& self, const std::vector<std::string>&) { return runSampleReceiver(self); });
  return cmd;
}

}  // namespace zv::relay
