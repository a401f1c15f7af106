/*
 * Loads the endpoint secrets, has signReplay work on the recorded request and its changes, and
 * passes on any failure.
 */
#include "cli/replay_resign.h"

#include <chrono>

#include "cli/secret_input.h"
#include "daemon/replay_signing.h"

namespace zv::cli {

Result<void> resignReplay(Context& ctx, bool resign, history::Record& original, history::ReplayChanges& changes) {
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  auto signing = daemon::signReplay(*secrets, original, changes, resign, now);
  if (!signing) return fail(signing.error());
  // Either text may be empty; with both empty the step succeeds without a word on standard error.
  if (!signing->resigned.empty()) ctx.err.write(signing->resigned + "\n");
  if (!signing->warning.empty()) ctx.err.write("warning: " + signing->warning + "\n");
  return {};
}

}  // namespace zv::cli
