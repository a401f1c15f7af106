/*
 * Rebuilds a recorded request with optional changes, sends it through the forwarder and turns the
 * outcome into a new record that points back at the original row. replay() runs these steps in
 * order and blocks until the forwarder calls back; the record it returns is not stored yet.
 * signatureMayBeStale() and unsendableReason() judge a request without sending it, and replay()
 * calls neither.
 */
#include "history/replay.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <random>

#include <fmt/format.h>

#include "base/headers.h"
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
  // A member that is set but empty still counts as a change: an empty body replaces the recorded
  // one.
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
  // A replay gets an ID of its own, so looking up the original's delivery ID does not match the
  // replay as well.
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
  // `unsent` has to be worked out before this move, which takes the text it tests.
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
  // A promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive until the callback has run. The get() below blocks, so this must not be called
  // on a thread the callback needs.
  auto done = std::make_shared<std::promise<forward::ForwardResult>>();
  auto outcome = done->get_future();
  forwarder.submit(std::move(req), [done](forward::ForwardResult r) { done->set_value(std::move(r)); });
  return replayRecord(original, outcome.get(), started);
}

namespace {

std::optional<std::int64_t> unixNumber(std::string_view text) {
  text = trimASCIISpace(text);
  // Only plain digits pass, so a sign or a decimal point gives no time. Fifteen digits fit in 64
  // bits, so the conversion below cannot overflow.
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // 1492774577 is below the limit and becomes 1492774577000; 1492774577000 is above it and stays
  // as it is.
  const std::int64_t n = std::stoll(std::string(text));
  // Seconds until the year 33658; beyond that, milliseconds.
  return n < 1'000'000'000'000 ? n * 1000 : n;
}

}  // namespace

std::optional<SignedAt> signedAt(const Record& original) {
  for (const auto& [name, value] : original.requestHeaders) {
    const std::string n = asciiLower(name);
    if (n == "stripe-signature") {
      // t=1492774577,v1=5257a869...
      std::string_view v = value;
      // In the example the first comma is at index 12, so the first part is "t=1492774577" and the
      // walk ends there. After a trailing comma, start equals the size, which substr still accepts
      // and which gives an empty part.
      for (std::size_t start = 0; start <= v.size();) {
        const std::size_t comma = v.find(',', start);
        std::string_view part = trimASCIISpace(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (part.starts_with("t=")) {
          if (auto ms = unixNumber(part.substr(2))) return SignedAt{name, *ms};
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (n.ends_with("-timestamp")) {
      // A value that is not a plain number does not end the search: the headers after it are still
      // tried.
      if (auto ms = unixNumber(value)) return SignedAt{name, *ms};
    }
  }
  return std::nullopt;
}

bool signatureMayBeStale(const Record& original, std::int64_t nowMs) {
  auto at = signedAt(original);
  // Exactly 300000 ms is not stale yet, 300001 ms is. A signing time later than `nowMs` gives a
  // negative age and is not stale either.
  return at && nowMs - at->unixMs > staleAfterMs;
}

std::string unsendableReason(const forward::ForwardRequest& req) {
  auto hasControl = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up would be negative and count as control characters
      // without this cast.
      auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f;
    });
  };
  if (!isHeaderToken(req.method)) return fmt::format("the method {} is not a valid HTTP method", goQuote(req.method));
  // An empty path passes, and so does one that is only a query.
  if (!req.path.empty() && !req.path.starts_with('/') && !req.path.starts_with('?')) {
    return fmt::format("the path {} does not begin with \"/\"", goQuote(req.path));
  }
  if (hasControl(req.path) || req.path.find(' ') != std::string::npos) {
    return fmt::format("the path {} holds blanks or control characters", goQuote(req.path));
  }
  for (const auto& [name, value] : req.headers) {
    if (!isHeaderToken(name)) return fmt::format("the header name {} is not valid", goQuote(name));
    // The length is given because a plain literal would end at the NUL and leave it out of the
    // search. Other control characters, such as a tab, pass here.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fmt::format("the value of header {} holds a line break or NUL", name);
    }
  }
  return "";
}

}  // namespace zv::history
