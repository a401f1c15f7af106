/*
 * Signs replays and new requests with the endpoint's stored secret, and judges whether a recorded
 * signature has grown too old. Both entry points look the secret up first: without one,
 * signRequest answers an empty line, while signReplay can still warn about age. A failed signature
 * comes back wrapped with the step's name, and signReplay changes its arguments only after signing
 * has succeeded.
 */
#include "daemon/replay_signing.h"

#include <random>

#include <fmt/format.h>

#include "signature/sign.h"
#include "signature/verify.h"

namespace zv::daemon {

namespace {

// Handed to signature::sign as its source of IDs. Two 32-bit draws, each zero-padded to eight hex
// digits, so the text after "msg_" is always 16 digits.
std::string messageID() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist;
  return fmt::format("msg_{:08x}{:08x}", dist(rd), dist(rd));
}

std::string staleWarning(const signature::Verdict& v, std::string_view endpoint, bool hasSecret) {
  // Whole minutes, rounded down: 400 seconds reads "6 minutes", while 59 gives 0 and is shown as
  // seconds.
  const std::int64_t minutes = v.ageSeconds / 60;
  std::string out = fmt::format(
      "the recorded {} was signed {} ago, beyond {}'s tolerance of {} minutes: a handler that checks it rejects this "
      "replay",
      v.header, minutes >= 1 ? fmt::format("{} minutes", minutes) : fmt::format("{} seconds", v.ageSeconds),
      signature::schemeName(v.scheme), signature::toleranceSeconds(v.scheme).value_or(0) / 60);
  if (!hasSecret) {
    out += fmt::format("; set the endpoint's secret to sign replays afresh: 'zendrova secrets set {} --scheme {} "
                       "--secret-stdin'",
                       endpoint.empty() ? "ENDPOINT" : endpoint, signature::schemeName(v.scheme));
  }
  return out;
}

}  // namespace

Result<ReplaySigning> signReplay(const signature::Secrets& secrets, history::Record& original,
                                 history::ReplayChanges& changes, bool resign, std::int64_t now) {
  ReplaySigning out;
  const signature::EndpointSecret* secret = secrets.forDelivery(original.endpointName, original.endpointID);
  if (secret && resign) {
    forward::ForwardRequest req = history::replayRequest(original, changes);
    auto signedWith = signature::sign(secret->config, secret->secret, req.headers, req.body, now, messageID);
    if (!signedWith) return failWrap("re-sign the replay", signedWith.error());
    original.requestHeaders = std::move(req.headers);
    // The signed set was built with these changes already in it; left here, they could be applied
    // again over the signed headers.
    changes.headers.clear();
    out.resigned = signature::resignedLine(*signedWith);
    return out;
  }
  // The scheme the recorded headers name, and whether its own timestamp
  // has gone past what a handler accepts.
  const auto& headers = original.requestHeaders;
  // Stays empty when no signature is recognised, and then there is no warning.
  std::optional<signature::Verdict> v;
  if (secret) {
    v = signature::verify(secret->config, secret->secret, headers, original.requestBody.bytes, now);
  } else {
    v = signature::recogniseUnchecked(headers, now);
  }
  auto tolerance = v ? signature::toleranceSeconds(v->scheme) : std::nullopt;
  // Strictly older: with a tolerance of 300 seconds, an age of 300 passes and 301 warns.
  if (v && v->timestamp && tolerance && v->ageSeconds > *tolerance) {
    const std::string& endpoint = original.endpointName.empty() ? original.endpointID : original.endpointName;
    out.warning = staleWarning(*v, endpoint, secret != nullptr);
  }
  return out;
}

Result<std::string> signRequest(const signature::Secrets& secrets, std::string_view endpoint,
                                forward::ForwardRequest& request, std::int64_t now) {
  const signature::EndpointSecret* secret = secrets.named(endpoint);
  if (!secret) return std::string();
  auto signedWith = signature::sign(secret->config, secret->secret, request.headers, request.body, now, messageID);
  if (!signedWith) return failWrap("sign the request", signedWith.error());
  // Swaps the nine characters of "re-signed" for "signed", so it relies on resignedLine starting
  // with that word.
  return signature::resignedLine(*signedWith).replace(0, 9, "signed");
}

}  // namespace zv::daemon
