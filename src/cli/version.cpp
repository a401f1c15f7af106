#include <fmt/format.h>

#include "cli/build_info.h"
#include "cli/commands.h"
#include "cli/version.h"

namespace zv::cli {

// Build-time values; `version` is also what the daemon reports to the server.
const char* const version = ZV_BUILD_VERSION;
const char* const commit = ZV_BUILD_COMMIT;
const char* const date = ZV_BUILD_DATE;

std::unique_ptr<cmdline::Command> versionCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("version", "Show version information");
  cmd->setAction([&ctx](cmdline::Command&, const std::vector<std::string>&) -> Result<void> {
    ctx.out.write(fmt::format("zendrova version {}\n  commit: {}\n  built:  {}\n", version, commit, date));
    return {};
  });
  return cmd;
}

}  // namespace zv::cli
