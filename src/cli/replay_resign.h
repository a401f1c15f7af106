#pragma once
// The signing step of `replay`: a fresh signature with the endpoint's
// secret, or a warning when the recorded one is too old to be accepted.

#include "base/error.h"
#include "cli/context.h"
#include "history/record.h"
#include "history/replay.h"

namespace zv::cli {

// Says what it did on standard error ("re-signed ...", "warning: ..."), so
// that --json output stays one document.
Result<void> resignReplay(Context& ctx, bool resign, history::Record& original, history::ReplayChanges& changes);

}  // namespace zv::cli
