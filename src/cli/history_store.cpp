/*
 * Opens the history store under the configuration folder, with the largest 64-bit value for both
 * caps so that neither is reached.
 */
#include "cli/history_store.h"

#include <limits>


namespace zv::cli {

Result<std::unique_ptr<history::Store>> openHistory(Context& ctx) {
  constexpr auto unlimited = std::numeric_limits<std::int64_t>::max();
  return history::Store::open(history::historyPath(ctx.store.configDir()), {unlimited, unlimited},
                              [&ctx](const std::string& line) { ctx.err.write(line + "\n"); });
}

}  // namespace zv::cli
