#include "history/replay.h"

#include <chrono>
#include <future>
#include <random>

#include <fmt/format.h>

#include "base/text.h"

namespace zv::history {

namespace {

constexpr std::int64_t staleAfterMs = 5 * 60 * 1000;

std::string replayID() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist;
  return fmt::format("rpl_{:08x}{:08x}", dist(rd), dist(rd));
}

}  // namespace

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

forward::ForwardRequest replayRequest(const Record& original, const ReplayChanges& changes) {
  forward::ForwardRequest req;
  req.method = changes.method.value_or(original.method);
  req.target = changes.target.value_or(original.target);
  req.path = changes.path.value_or(original.path);
  req.headers = original.requestHeaders;
  for (const auto& [k, v] : changes.headers) req.headers[k] = v;
  req.body = changes.body.value_or(original.requestBody.bytes);
  return req;
}

Record replayRecord(const Record& original, forward::ForwardResult result, std::int64_t startedAtMs) {
  using Outcome = forward::ForwardResult::Outcome;
  Record r;
  r.origin = Origin::replay;
  r.replayOf = original.row;
  r.deliveryID = replayID();
  r.eventID = original.eventID;
  r.endpointID = original.endpointID;
  r.endpointName = original.endpointName;
  r.relayRule = original.relayRule;
  r.receivedAtMs = startedAtMs;
  r.method = result.request.method;
  r.path = result.request.path;
  r.target = result.request.target;
  r.url = result.url;
  // Nothing went out for a request that could not be made: the headers it
  // was given are what there is to show.
  const bool unsent = result.url.empty() || !result.unsendable.empty();
  r.requestHeaders = unsent ? std::move(result.request.headers) : std::move(result.sentHeaders);
  r.notSendable = std::move(result.unsendable);
  r.requestBody = storedBody(std::move(result.request.body));
  if (result.outcome == Outcome::response) {
    r.status = result.status;
    r.responseHeaders = headerLinesOf(std::move(result.headers), std::move(result.moreHeaders));
    r.responseBody = storedBody(std::move(result.body));
  }
  r.durationMs = result.duration.count();
  r.error = std::move(result.error);
  return r;
}

Record replay(forward::LocalForwarder& forwarder, const Record& original, const ReplayChanges& changes) {
  const std::int64_t started = nowUnixMs();
  forward::ForwardRequest req = replayRequest(original, changes);
  auto done = std::make_shared<std::promise<forward::ForwardResult>>();
  auto outcome = done->get_future();
  forwarder.submit(std::move(req), [done](forward::ForwardResult r) { done->set_value(std::move(r)); });
  return replayRecord(original, outcome.get(), started);
}

bool signatureMayBeStale(const Record& original, std::int64_t nowMs) {
  if (nowMs - original.receivedAtMs <= staleAfterMs) return false;
  for (const auto& [name, value] : original.requestHeaders) {
    const std::string n = asciiLower(name);
    if (n.find("signature") != std::string::npos || n.find("-sig") != std::string::npos ||
        n == "x-hub-signature" || n.find("hmac") != std::string::npos || n == "webhook-id") {
      return true;
    }
  }
  return false;
}

}  // namespace zv::history
