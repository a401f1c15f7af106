#pragma once
// The history as the commands open it: in the configuration folder, with
// a notice on standard error when an unusable file was moved aside.

#include <memory>

#include "base/error.h"
#include "cli/context.h"
#include "history/store.h"

namespace zv::cli {

// Commands never trim the history: the caps are the daemon's to apply.
Result<std::unique_ptr<history::Store>> openHistory(Context& ctx);

}  // namespace zv::cli
