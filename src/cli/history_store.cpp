#include "cli/history_store.h"

#include <limits>

#include "cli/console_out.h"
#include "cli/hooks.h"

namespace zv::cli {

Result<std::unique_ptr<history::Store>> openHistory() {
  constexpr auto unlimited = std::numeric_limits<std::int64_t>::max();
  return history::Store::open(history::historyPath(configDir()), {unlimited, unlimited},
                              [](const std::string& line) { printErr(line + "\n"); });
}

}  // namespace zv::cli
