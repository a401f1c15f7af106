/*
 * Polls a rules file on its own thread and swaps the shared rule set when the text differs from
 * the text last acted on. A failed read or parse leaves the rule set untouched. After construction
 * only that thread uses the remembered text and error, so they need no lock.
 */
#include "daemon/rules_watch.h"

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "forward/rules_file.h"
#include "tunnel/run.h"

namespace zv::daemon {

namespace {

void emitEvent(tunnel::Emitter& emitter, const tunnel::EventKind& kind, std::string message) {
  tunnel::Event e;
  e.Kind = kind;
  e.Message = std::move(message);
  emitter.Emit(e);
}

}  // namespace

RulesWatcher::RulesWatcher(std::string path, std::string loadedText, std::shared_ptr<forward::RuleSet> rules,
                           tunnel::Emitter& emitter, std::chrono::milliseconds period)
    : path_(std::move(path)),
      lastText_(std::move(loadedText)),
      rules_(std::move(rules)),
      emitter_(emitter),
      period_(period) {
  // Started last, when every member poll uses is initialised. The first poll comes one period
  // later.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!tunnel::sleepCtx(stop, period_)) poll();
  });
}

RulesWatcher::~RulesWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void RulesWatcher::poll() {
  auto text = platform::readFile(path_);
  if (!text) {
    // A file being replaced may be missing for a moment; say so once.
    std::string error = text.error().message();
    // An unchanged error stays quiet until a successful read clears it.
    if (error != lastError_) {
      emitEvent(emitter_, tunnel::kinds::error,
                fmt::format("rules file {}: {}; keeping the rules in force", path_, error));
    }
    lastError_ = std::move(error);
    return;
  }
  lastError_.clear();
  if (*text == lastText_) return;
  // Remembered before parsing, so an invalid text is reported once and not at every poll.
  lastText_ = *text;
  auto rules = forward::parseRules(*text);
  if (!rules) {
    emitEvent(emitter_, tunnel::kinds::error,
              fmt::format("rules file {}: {}; keeping the rules in force", path_, rules.error().message()));
    return;
  }
  // Counted before the rules are moved away.
  const std::size_t count = rules->size();
  rules_->replace(std::move(*rules));
  emitEvent(emitter_, rulesReloadedKind,
            fmt::format("reloaded {} rule{} from {}", count, count == 1 ? "" : "s", path_));
}

}  // namespace zv::daemon
