#pragma once
// Keeps the rules of a running `listen` in step with their file: the file
// is read again every second, and when its text has changed the rules are
// replaced, or, when the new text is not a valid rules file, the rules in
// force stay and an error line says why.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/events.h"
#include "forward/rule_set.h"

namespace zv::daemon {

// The event kind of a successful reload, rendered as "[rules] ...".
inline const tunnel::EventKind rulesReloadedKind = "rules";

class RulesWatcher {
 public:
  // `loadedText` is the text the rules in force were read from. `emitter`
  // must outlive the watcher.
  RulesWatcher(std::string path, std::string loadedText, std::shared_ptr<forward::RuleSet> rules,
               tunnel::Emitter& emitter, std::chrono::milliseconds period = std::chrono::seconds(1));
  // Stops watching; no event is emitted afterwards.
  ~RulesWatcher();
  RulesWatcher(const RulesWatcher&) = delete;
  RulesWatcher& operator=(const RulesWatcher&) = delete;

 private:
  void poll();

  std::string path_;
  std::string lastText_;   // the text last acted on
  std::string lastError_;  // the read error last reported
  std::shared_ptr<forward::RuleSet> rules_;
  tunnel::Emitter& emitter_;
  std::chrono::milliseconds period_;
  std::jthread thread_;
};

}  // namespace zv::daemon
