#pragma once
// Sending a recorded delivery again, through the same forwarder a relay
// delivery takes. The relay is never told.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "forward/forwarder.h"
#include "history/record.h"

namespace zv::history {

// What a replay changes of the recorded request; unset members keep it.
struct ReplayChanges {
  std::optional<std::string> target;  // base URL instead of the recorded target
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;  // added or replacing, canonical names
};

// The request the replay sends: the recorded one (its headers as they were
// sent) with the changes applied.
forward::ForwardRequest replayRequest(const Record& original, const ReplayChanges& changes);

// Sends the request and waits for its outcome; the result is the replay's
// own record (not stored yet), linked to `original`.
Record replay(forward::LocalForwarder& forwarder, const Record& original, const ReplayChanges& changes);

// The record of a replay's request and its outcome.
Record replayRecord(const Record& original, forward::ForwardResult result, std::int64_t startedAtMs);

// A request older than five minutes that carries a header looking like a
// signature: the receiver may reject its timestamp.
bool signatureMayBeStale(const Record& original, std::int64_t nowMs);

std::int64_t nowUnixMs();

}  // namespace zv::history
