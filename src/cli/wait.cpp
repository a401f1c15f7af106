// `zendrova wait`: for scripts that start `listen` in the background and
// must not send anything before the tunnel is up.
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/commands.h"
#include "inspect/inspect_file.h"
#include "inspect/inspector_run.h"
#include "inspect/owner_secret.h"

namespace zv::cli {

namespace {

// The pause between two asks. With an ask that uses up kAskTimeout, one round of runWait takes
// about 1.2 seconds.
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kAskTimeout = std::chrono::milliseconds(1000);

// What this user's running daemon says of its tunnel: "connected" and the
// text of the state, or why nothing could be asked.
std::pair<bool, std::string> tunnelState(const std::string& configDir) {
  // The file and the secret are read again on each call, so a daemon that starts, or restarts at
  // another address, while `wait` is running is still found.
  auto file = inspect::readInspectFile(inspect::inspectFilePath(configDir));
  if (!file) return {false, "no running daemon (no inspect.json; is 'zendrova listen' running with its page?)"};
  auto secret = inspect::loadOwnerSecret(configDir);
  if (!secret) return {false, "inspector secret: " + secret.error().message()};
  auto status = inspect::askPageStatus(file->address, *secret, kAskTimeout);
  if (!status) return {false, "no running daemon: " + status.error().message()};
  const auto& tunnel = (*status)["tunnel"];
  const std::string state = tunnel.value("state", "");
  // Falls back to the bare state when the page sends no text.
  const std::string text = tunnel.value("text", state);
  return {state == "connected", text};
}

Result<void> runWait(Context& ctx, const std::string& timeoutText) {
  // Zero is allowed and means a single ask with no waiting; a negative duration is refused.
  auto timeout = parseDuration(timeoutText);
  if (!timeout || timeout->count() < 0)
    return fail(fmt::format("invalid --timeout {}: use a duration such as 30s or 2m", goQuote(timeoutText)));
  const std::string dir = ctx.store.configDir();
  // Uses the steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  // A daemon that is not running yet is treated like a tunnel that is not connected yet: both are
  // asked again until the deadline, because `listen` may have been started only a moment ago.
  for (;;) {
    auto [connected, text] = tunnelState(dir);
    if (connected) {
      ctx.out.write("Tunnel " + text + "\n");
      return {};
    }
    // Checked after the ask, so at least one ask is made and the error carries the latest text.
    // The wait can therefore run over: with 30s, an ask begun at 29.9 seconds is still finished,
    // and may succeed.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("the tunnel is not connected after {}: {}", formatDuration(*timeout), text));
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

std::unique_ptr<cmdline::Command> waitCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "wait", "Wait until the running daemon's tunnel is connected",
      "Wait until this user's running 'zendrova listen' (or the background service) reports its tunnel\n"
      "connected, then exit 0. After --timeout, exit 1 with the tunnel's last state.");
  cmd->setExamples(
      "  # Run the tests as soon as the tunnel is up\n"
      "  zendrova listen & zendrova wait && ./run-tests\n"
      "\n"
      "  # Give a slow network two minutes\n"
      "  zendrova wait --timeout 2m\n");
  cmd->setPlainErrors();
  cmd->addStringFlag("timeout", 0, "30s", "How long to wait, such as 30s or 2m");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) {
    return runWait(ctx, c.getString("timeout"));
  });
  return cmd;
}

}  // namespace zv::cli
