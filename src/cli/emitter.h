#pragma once
// The console rendering of daemon events: one coloured line per event on
// standard output.

#include <string>

#include "daemon/events.h"

namespace zv::cli {

// The event's console line including its line feed; empty for kinds that
// print nothing.
std::string renderEvent(const daemon::Event& e);

// Writes each event's line to the standard output current at the time of the
// call, one write per line. Safe to call from many threads at once.
class cliEmitter final : public daemon::Emitter {
 public:
  void Emit(const daemon::Event& e) override;
};

}  // namespace zv::cli
