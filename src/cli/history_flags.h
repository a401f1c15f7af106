#pragma once
// How `listen` keeps the delivery history, from its flags.

#include <cstdint>

#include "base/error.h"

namespace zv::cmdline {
class Command;
}

namespace zv::cli {

struct HistoryFlags {
  bool enabled = true;
  std::int64_t maxRows = 1000;
  std::int64_t maxMB = 50;
  bool operator==(const HistoryFlags&) const = default;
};

// --no-history, --history-size and --history-max-mb.
void addHistoryFlags(cmdline::Command& cmd);
HistoryFlags readHistoryFlags(const cmdline::Command& cmd);
Result<void> checkHistoryFlags(const HistoryFlags& flags);

}  // namespace zv::cli
