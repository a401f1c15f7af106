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

// The signing time a request carries: Stripe-Signature's "t=", or a header
// named like "...-Timestamp" (X-Slack-Request-Timestamp, Webhook-Timestamp)
// in Unix seconds or milliseconds.
struct SignedAt {
  std::string header;
  std::int64_t unixMs = 0;
};
std::optional<SignedAt> signedAt(const Record& original);

// A request whose signing time is known and more than five minutes before
// `nowMs`: the receiver may reject it. Without a known time (GitHub's
// X-Hub-Signature-256 carries none) nothing can be said, so false.
bool signatureMayBeStale(const Record& original, std::int64_t nowMs);

// What makes a request unfit to send, checked before anything goes out: a
// method that is not an HTTP token, a path that does not begin with "/"
// (or "?"), a header name that is not a token, a control character where
// the request line or a header would carry it. Empty when it can be sent.
std::string unsendableReason(const forward::ForwardRequest& req);

std::int64_t nowUnixMs();

}  // namespace zv::history
