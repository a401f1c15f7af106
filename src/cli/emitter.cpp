#include "cli/emitter.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/text.h"

namespace zv::cli {

namespace {

namespace k = daemon::kinds;

constexpr std::string_view red = "31";
constexpr std::string_view green = "32";
constexpr std::string_view yellow = "33";
constexpr std::string_view magenta = "35";
constexpr std::string_view cyan = "36";

std::string coloured(std::string_view colour, std::string_view tag, std::string_view text) {
  return fmt::format("\x1b[{}m{}\x1b[0m {}\n", colour, tag, text);
}

// Go's %v of an error value: its message, "<nil>" when absent.
std::string errText(const std::optional<Error>& err) { return err ? err->message() : "<nil>"; }

std::string_view statusColour(std::int64_t status) {
  if (status >= 400) return red;
  if (status < 300) return green;
  return yellow;
}

}  // namespace

std::string renderEvent(const daemon::Event& e) {
  const auto& kind = e.Kind;
  if (kind == k::connected) {
    if (e.Secure.empty()) {
      return coloured(green, "[connected]", fmt::format("tunnel established as {} (daemon={})", goQuote(e.Name), e.DaemonID));
    }
    return coloured(green, "[connected]",
                    fmt::format("tunnel established as {} (daemon={}, secure={})", goQuote(e.Name), e.DaemonID, e.Secure));
  }
  if (kind == k::disconnected) {
    return coloured(yellow, "[disconnected]",
                    fmt::format("{} -- reconnecting in {}", errText(e.Err), formatDuration(e.RetryIn)));
  }
  if (kind == k::received) {
    return coloured(cyan, "[received]", fmt::format("{} {} (event={})", e.Method, e.Path, e.EventID));
  }
  if (kind == k::delivered) {
    return coloured(statusColour(e.StatusCode), "[delivered]",
                    fmt::format("{} {} -> {} ({}ms)", e.Method, e.Path, e.StatusCode, e.DurationMs));
  }
  if (kind == k::failed) {
    return coloured(red, "[failed]", fmt::format("{} {} ({}ms): {}", e.Method, e.Path, e.DurationMs, errText(e.Err)));
  }
  if (kind == k::ping) return coloured(magenta, "[ping]", "responded to ping " + e.Message);
  if (kind == k::security) return coloured(red, "[security]", e.Message);
  if (kind == k::error) return coloured(red, "[error]", e.Message);
  if (kind == k::serverError) return coloured(red, "[error]", e.Path + ": " + e.Message);
  if (kind == k::authRefreshing) return coloured(yellow, "[auth]", "token expired, attempting refresh...");
  if (kind == k::authRefreshed) return coloured(green, "[auth]", "token refreshed, reconnecting...");
  if (kind == k::info) return "[service] " + e.Message + "\n";
  // auth_expired and unknown kinds print nothing.
  return {};
}

void cliEmitter::Emit(const daemon::Event& e) {
  std::string line = renderEvent(e);
  if (line.empty()) return;
  // Lines longer than a pipe's atomic write size could interleave with
  // each other, so emitters take turns. Flushing stdio first keeps the order
  // with text the program printed earlier; the line itself bypasses stdio,
  // which would split a long line into several writes.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fflush(stdout);
  (void)platform::writeStdStream(platform::StdStream::Output, line);
}

}  // namespace zv::cli
