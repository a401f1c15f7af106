#include "cli/console/emitter.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "daemon/rules_watch.h"
#include "forward/refused_retry.h"

namespace zv::cli {

namespace {

namespace k = tunnel::kinds;

constexpr std::string_view red = "31";
constexpr std::string_view green = "32";
constexpr std::string_view yellow = "33";
constexpr std::string_view magenta = "35";
constexpr std::string_view cyan = "36";

// The text carries what the server and webhook senders chose (names,
// paths, error texts quoting answers), so it is shown terminal-safe; the
// colour and the line end are the line's own.
std::string coloured(std::string_view colour, std::string_view tag, std::string_view text) {
  return fmt::format("\x1b[{}m{}\x1b[0m {}\n", colour, tag, terminalText(text));
}

// Go's %v of an error value: its message, "<nil>" when absent.
std::string errText(const std::optional<Error>& err) { return err ? err->message() : "<nil>"; }

std::string_view statusColour(std::int64_t status) {
  if (status >= 400) return red;
  if (status < 300) return green;
  return yellow;
}

// Whole seconds once past one: "held 47s", "held 2m5s".
std::string heldText(std::chrono::milliseconds held) {
  if (held >= std::chrono::seconds(1)) return formatDuration(std::chrono::floor<std::chrono::seconds>(held));
  return formatDuration(held);
}

}  // namespace

std::string renderEvent(const tunnel::Event& e, bool showTarget) {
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
    if (showTarget) {
      return coloured(cyan, "[received]",
                      fmt::format("{} {} (event={}, target={})", e.Method, e.Path, e.EventID, e.Target));
    }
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
  if (kind == k::info) return "[service] " + terminalText(e.Message) + "\n";
  if (kind == daemon::rulesReloadedKind) return coloured(green, "[rules]", e.Message);
  // A failed signature check, after the delivery's [received] line; the
  // console says nothing of a check that passed or could not be made.
  if (kind == k::signature) {
    if (!e.Signature || !e.Signature->failed()) return {};
    return coloured(red, "[signature]", fmt::format("{} {}: {}", e.Method, e.Path, e.Message));
  }
  if (kind == k::waiting) {
    return coloured(yellow, "[waiting]",
                    fmt::format("{} {}: local server at {} is down, retrying", e.Method, e.Path,
                                forward::serverAddress(e.Target)));
  }
  if (kind == k::held) {
    return coloured(yellow, "[held]",
                    fmt::format("{} {}: kept until the local server at {} is back", e.Method, e.Path,
                                forward::serverAddress(e.Target)));
  }
  if (kind == k::redelivered) {
    if (e.Err) {
      return coloured(red, "[redelivered]",
                      fmt::format("{} {} (held {}): {}", e.Method, e.Path, heldText(e.HeldFor), errText(e.Err)));
    }
    return coloured(statusColour(e.StatusCode), "[redelivered]",
                    fmt::format("{} {} -> {} (held {})", e.Method, e.Path, e.StatusCode, heldText(e.HeldFor)));
  }
  if (kind == k::givenUp) {
    return coloured(red, "[given up]", fmt::format("{} {} (held {}): {}", e.Method, e.Path, heldText(e.HeldFor), e.Message));
  }
  // auth_expired and unknown kinds print nothing.
  return {};
}

std::string droppedLinesNotice(std::size_t count) {
  return fmt::format("[console] {} event line{} dropped while standard output was blocked\n", count,
                     count == 1 ? "" : "s");
}

// Shared with the writer thread, which may outlive the emitter when the
// output stays blocked at exit.
struct cliEmitter::Queue {
  std::mutex mu;
  std::condition_variable changed;
  std::string pending;           // whole lines waiting for the writer, in order
  std::size_t pendingLines = 0;  // how many lines `pending` holds
  std::size_t limit = 0;
  std::size_t dropped = 0;
  std::uint64_t queued = 0;   // lines ever queued
  std::uint64_t written = 0;  // of those, lines taken and written
  bool stopping = false;
  bool writerAsleep = false;  // waiting for lines: the next Emit wakes it
  int flushers = 0;           // callers of flush() waiting for `written`
  std::function<std::string(std::size_t)> droppedNotice;

  // How long the writer, once woken, lets lines gather before it writes.
  // Deliveries at full speed print tens of thousands of lines a second;
  // each wake-up of the writer costs the tunnel more than the line itself,
  // so they go out a millisecond's worth at a time, with one write.
  static constexpr auto gatherFor = std::chrono::milliseconds(1);

  // Writes text with one write. stdio is flushed first so that text the
  // program printed earlier stays first; the text itself bypasses stdio,
  // which would split a long line into several writes.
  static void write(const std::string& text) {
    std::fflush(stdout);
    (void)platform::writeStdStream(platform::StdStream::Output, text);
  }

  void run() {
    std::string out;  // the batch being written; its room is reused
    std::unique_lock lock(mu);
    for (;;) {
      writerAsleep = true;
      changed.wait(lock, [&] { return stopping || pendingLines > 0; });
      writerAsleep = false;
      if (pendingLines == 0) return;  // stopping, and everything is written
      // Lines that come meanwhile join this batch without waking anyone.
      changed.wait_for(lock, gatherFor, [&] { return stopping || flushers > 0 || pending.size() >= limit / 2; });
      out.clear();
      out.swap(pending);
      const std::size_t lines = std::exchange(pendingLines, 0);
      lock.unlock();
      write(out);
      if (out.capacity() > (std::size_t{1} << 16)) std::string().swap(out);
      lock.lock();
      // Output moved again: say how much could not be kept meanwhile.
      if (dropped > 0) {
        std::size_t n = std::exchange(dropped, 0);
        lock.unlock();
        write(droppedNotice(n));
        lock.lock();
      }
      written += lines;
      if (flushers > 0) changed.notify_all();
    }
  }
};

cliEmitter::cliEmitter() : cliEmitter(Options{}) {}

cliEmitter::cliEmitter(Options options) : queue_(std::make_shared<Queue>()), render_(std::move(options.render)) {
  queue_->limit = options.queueBytes;
  queue_->droppedNotice = std::move(options.droppedNotice);
  std::thread([q = queue_] { q->run(); }).detach();
}

cliEmitter::~cliEmitter() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  flush(std::chrono::seconds(2));
}

void cliEmitter::Emit(const tunnel::Event& e) {
  std::string line = render_(e);
  if (line.empty()) return;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->pending.size() + line.size() > queue_->limit && queue_->pendingLines > 0) {
      ++queue_->dropped;
      return;
    }
    queue_->pending += line;
    ++queue_->pendingLines;
    ++queue_->queued;
    // A writer at work takes this line with its batch.
    if (!queue_->writerAsleep) return;
  }
  queue_->changed.notify_all();
}

bool cliEmitter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mu);
  const std::uint64_t target = queue_->queued;
  ++queue_->flushers;
  queue_->changed.notify_all();  // no more gathering: write now
  bool done = queue_->changed.wait_for(lock, limit, [&] { return queue_->written >= target; });
  --queue_->flushers;
  return done;
}

}  // namespace zv::cli
