/*
 * Declares, reads and checks the flags that bound the local delivery history, in that order.
 */
#include "cli/history_flags.h"

#include <fmt/format.h>

#include "cmdline/command.h"

namespace zv::cli {

// The defaults repeat the initial values in HistoryFlags; change both together.
void addHistoryFlags(cmdline::Command& cmd) {
  cmd.addBoolFlag("no-history", 0, false, "Keep no local history of deliveries (for sensitive traffic)");
  cmd.addIntFlag("history-size", 0, 1000, "Deliveries kept in the local history, the oldest going first");
  cmd.addIntFlag("history-max-mb", 0, 50, "Megabytes the local history may take, the oldest going first");
}

HistoryFlags readHistoryFlags(const cmdline::Command& cmd) {
  HistoryFlags f;
  f.enabled = !cmd.getBool("no-history");
  f.maxRows = cmd.getInt("history-size");
  f.maxMB = cmd.getInt("history-max-mb");
  return f;
}

// The limits are checked even with --no-history, so a size of 0 is refused there too.
Result<void> checkHistoryFlags(const HistoryFlags& flags) {
  if (flags.maxRows < 1) return fail(fmt::format("invalid --history-size {}: must be 1 or more", flags.maxRows));
  if (flags.maxMB < 1) return fail(fmt::format("invalid --history-max-mb {}: must be 1 or more", flags.maxMB));
  return {};
}

}  // namespace zv::cli
