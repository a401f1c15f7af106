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

namespace zv::cli {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);

// Only a page address of the shape we write (http://, then letters, digits,
// dots, brackets, colons and slashes) reaches the shell, so it needs no quoting.
bool isPlainPageURL(const std::string& url) {
  if (!url.starts_with("http://")) return false;
  return std::all_of(url.begin() + 7, url.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == ':' || c == '[' || c == ']' || c == '/';
  });
}

Result<void> openInBrowser(const std::string& url) {
  if (!isPlainPageURL(url)) return fail("not opening an unexpected page address: " + url);
#ifdef _WIN32
  const std::string command = "start \"\" \"" + url + "\"";
#else
  const std::string command = "xdg-open '" + url + "' >/dev/null 2>&1";
#endif
  if (std::system(command.c_str()) != 0) return fail("could not open a browser; the page is at " + url);
  return {};
}

Result<void> showPage(Context& ctx, const std::string& url, bool open) {
  if (open) return openInBrowser(url);
  ctx.out.write(url + "\n");
  return {};
}

Result<void> runInspect(Context& ctx, bool open) {
  const std::string dir = ctx.store.configDir();
  if (auto running = inspect::readInspectFile(inspect::inspectFilePath(dir));
      running && inspect::inspectorAnswers(running->address, kProbeTimeout)) {
    return showPage(ctx, running->url, open);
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
  if (auto shown = showPage(ctx, url, open); !shown) ctx.err.write(shown.error().message() + "\n");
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
      "running, serve the page from here until Ctrl+C.");
  cmd->setPlainErrors();
  cmd->setExamples(
      "  # The page's address (with its one-time key), to paste into a browser\n"
      "  zendrova inspect\n"
      "\n"
      "  # Open it in the default browser\n"
      "  zendrova inspect --open\n");
  cmd->addBoolFlag("open", 0, false, "Open the page in the browser");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) { return runInspect(ctx, c.getBool("open")); });
  return cmd;
}

}  // namespace zv::cli
