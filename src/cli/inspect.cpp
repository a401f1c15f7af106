#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/context.h"
#include "daemon/history_page_source.h"
#include "cli/history_store.h"
#include "inspect/inspector_run.h"
#include "inspect/owner_secret.h"

namespace zv::cli {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);

// Only a page address of the shape we write (http://, then letters, digits,
// dots, brackets, colons, slashes and the secret's "?secret=") reaches the
// shell, so it needs no quoting.
bool isPlainPageURL(const std::string& url) {
  if (!url.starts_with("http://")) return false;
  return std::all_of(url.begin() + 7, url.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == ':' || c == '[' || c == ']' || c == '/' || c == '?' || c == '=';
  });
}

// `url` carries the secret: it goes to the browser, and into a message
// only for a person at a terminal.
Result<void> openInBrowser(const std::string& url, const std::string& plain) {
  const std::string shown = platform::isTerminal(platform::StdStream::Error) ? url : plain;
  if (!isPlainPageURL(url)) return fail("not opening an unexpected page address: " + shown);
#ifdef _WIN32
  const std::string command = "start \"\" \"" + url + "\"";
#else
  const std::string command = "xdg-open '" + url + "' >/dev/null 2>&1";
#endif
  if (std::system(command.c_str()) != 0) return fail("could not open a browser; the page is at " + shown);
  return {};
}

// The address that opens the page goes to the browser, or to a person at
// a terminal; a script reading the output gets the plain one.
Result<void> showPage(Context& ctx, const std::string& url, const std::string& secret, bool open) {
  if (open) return openInBrowser(inspect::openingURL(url, secret), url);
  ctx.out.write((platform::isTerminal(platform::StdStream::Output) ? inspect::openingURL(url, secret) : url) + "\n");
  return {};
}

Result<void> runInspect(Context& ctx, bool open, bool newSecret) {
  const std::string dir = ctx.store.configDir();
  if (newSecret) {
    if (auto rotated = inspect::rotateOwnerSecret(dir); !rotated) return failWrap("new inspector secret", rotated.error());
    ctx.out.write(
        "New inspector secret stored. Pages opened before are locked out within seconds; open the page again with "
        "'zendrova inspect --open'.\n");
    if (!open) return {};
  }
  auto secret = inspect::loadOwnerSecret(dir);
  if (!secret) return failWrap("inspector secret", secret.error());
  // The recorded page counts only when it answers as this user's page: the
  // file may be left from a killed run, and its port taken by another.
  if (auto running = inspect::readInspectFile(inspect::inspectFilePath(dir));
      running && inspect::askPageStatus(running->address, *secret, kProbeTimeout)) {
    return showPage(ctx, running->url, *secret, open);
  }
  // No daemon: serve the page here until Ctrl+C, then end normally so that
  // inspect.json goes away with the server.
  auto stopSignal = ctx.watchStopSignals();
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  daemon::HistoryDeliverySource deliveries(std::move(*store), {});
  std::string warning;
  auto run = inspect::InspectorRun::start(deliveries, {}, dir, warning);
  if (!run) return failWrap("inspector", run.error());
  const std::string url = (*run)->server().url();
  ctx.err.write(fmt::format("Serving the inspector at {} (Ctrl+C to stop)\n", url));
  if (auto shown = showPage(ctx, url, (*run)->server().secret(), open); !shown)
    ctx.err.write(shown.error().message() + "\n");
  std::mutex m;
  std::condition_variable_any stopped;
  std::unique_lock lock(m);
  stopped.wait(lock, stopSignal->token(), [] { return false; });
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> inspectCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "inspect", "Show the local inspector page",
      "Print the address of the running daemon's inspector page, or open it with --open. With no daemon\n"
      "running, serve the page from here until Ctrl+C.\n\n"
      "The page is its owner's alone: it opens with a secret kept in the configuration folder (the file\n"
      "inspect_secret), which the address given to the browser carries once. Scripts send it as\n"
      "\"Authorization: Bearer SECRET\". --new-secret replaces it.");
  cmd->setPlainErrors();
  cmd->setExamples(
      "  # The page's address (at a terminal with its secret, to paste into a browser)\n"
      "  zendrova inspect\n"
      "\n"
      "  # Open it in the default browser\n"
      "  zendrova inspect --open\n"
      "\n"
      "  # Lock out every page opened so far\n"
      "  zendrova inspect --new-secret\n");
  cmd->addBoolFlag("open", 0, false, "Open the page in the browser");
  cmd->addBoolFlag("new-secret", 0, false, "Replace the page's secret, locking out every page opened before");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) {
    return runInspect(ctx, c.getBool("open"), c.getBool("new-secret"));
  });
  return cmd;
}

}  // namespace zv::cli
