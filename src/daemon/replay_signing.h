#pragma once
// Replays and test deliveries signed as their provider would sign them now:
// a handler that checks signatures and their age accepts them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "forward/local_request.h"
#include "history/record.h"
#include "history/replay.h"
#include "signature/secrets_file.h"

namespace zv::daemon {

struct ReplaySigning {
  std::string resigned;  // "re-signed Stripe-Signature (t=1767362400)"; empty when not signed
  std::string warning;   // the recorded signature is older than its scheme allows; empty when not
};

// Signs the request a replay of `original` with `changes` sends, when
// `resign` and the endpoint has a secret: the signed headers become the
// request's whole set (in `original`, `changes.headers` emptied). Otherwise,
// warns when the recorded signature's own timestamp is older than its
// scheme's tolerance, naming the command that sets the secret.
Result<ReplaySigning> signReplay(const signature::Secrets& secrets, history::Record& original,
                                 history::ReplayChanges& changes, bool resign, std::int64_t now);

// Signs a new request for the endpoint (as stored, or its account ID or
// name), when it has a secret; the line, or empty when it has none.
Result<std::string> signRequest(const signature::Secrets& secrets, std::string_view endpoint,
                                forward::ForwardRequest& request, std::int64_t now);

}  // namespace zv::daemon
