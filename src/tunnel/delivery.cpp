#include "tunnel/delivery.h"

#include <chrono>
#include <functional>
#include <utility>

#include "forward/refused_retry.h"

namespace zv::tunnel {

namespace {

// Counted in bytes. It limits the copy used for rule matching and events, not the body that is
// forwarded.
constexpr std::size_t previewLimit = 16384;

using envelopeStep = std::function<Result<std::optional<wire::signingEnvelope>>()>;

// The sign step has three results: an error stops the answer, an envelope is put into the frame,
// and an empty optional sends the frame without one.
void sendAnswer(MessageSender& conn, std::string_view deliveryID, std::int64_t statusCode,
                const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                std::int64_t durationMs, std::string_view errorText, Emitter& emitter, const envelopeStep& sign) {
  // Copied into sendAsync and run when the write completes, so it captures nothing but the
  // emitter; the other arguments may be gone by then.
  auto reportFailure = [&emitter](const Result<void>& sent) {
    if (sent) return;
    Event e;
    e.Kind = kinds::error;
    e.Message = messages::sendDeliveryResponseFailed(sent.error());
    emitter.Emit(e);
  };
  // An answer that cannot be signed is never sent; it fails like a write.
  auto envelope = sign();
  if (!envelope) return reportFailure(fail(envelope.error()));
  std::string framed = wire::frameDeliverResp(deliveryID, statusCode, headers, body, durationMs, errorText,
                                        *envelope ? &**envelope : nullptr);
  // The forwarding thread must not wait for the tunnel's writes: the outcome
  // is reported when the write completes.
  conn.sendAsync(std::move(framed), reportFailure);
}

constexpr std::string_view answerType = "deliver_resp";

}  // namespace

// A body of exactly 16384 bytes comes back unchanged. One of 20000 bytes becomes its first 16384
// plus the marker, so a cut result is longer than the limit.
std::string cappedBody(std::string_view body) {
  if (body.size() <= previewLimit) return std::string(body);
  return std::string(body.substr(0, previewLimit)) + "\u2026(truncated)";
}

void sendDeliverResp(MessageSender& conn, std::string_view deliveryID, std::int64_t statusCode,
                     const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                     std::int64_t durationMs, std::string_view errorText, std::string_view sessionKey,
                     Emitter& emitter) {
  // Capturing a view of the key is enough, because sendAnswer calls the step before it returns and
  // does not keep it.
  sendAnswer(conn, deliveryID, statusCode, headers, body, durationMs, errorText, emitter,
             [sessionKey] { return wire::signingEnvelopeFor(answerType, sessionKey); });
}

// Differs from sendDeliverResp in passing the time and the random source explicitly. The time is
// rounded down to whole seconds since the epoch, so 12.9 becomes 12.
void sendDeliverRespWith(MessageSender& conn, std::string_view deliveryID, std::int64_t statusCode,
                         const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                         std::int64_t durationMs, std::string_view errorText, std::string_view sessionKey,
                         Emitter& emitter, const wire::randomSource& random) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  sendAnswer(conn, deliveryID, statusCode, headers, body, durationMs, errorText, emitter,
             [&] { return wire::signingEnvelopeFor(answerType, sessionKey, now, random); });
}

void handleDeliver(forward::LocalForwarder& forwarder, std::shared_ptr<MessageSender> conn, std::string_view defaultTarget,
                   const std::vector<forward::LocalRule>& rules, std::string sessionKey, wire::deliverPayload payload,
                   Emitter& emitter, DeliveryObserver& observer, ServerWait* wait, boost::asio::io_context* here) {
  const auto startedAt = std::chrono::steady_clock::now();
  forward::ForwardRequest request = forward::replayedRequest(payload, std::move(payload.Body));
  auto headers = std::make_shared<const std::map<std::string, std::string>>(std::move(payload.Headers));

  forward::MatchInput in;
  in.Method = request.method;
  in.Path = request.path;
  in.Body = cappedBody(request.body);
  in.Source = forward::headerValue(*headers, "X-Webhook-Source");
  in.EndpointName = payload.EndpointName;
  in.EndpointID = payload.EndpointID;
  in.RuleName = payload.RuleName;
  in.Transformed = payload.Transformed;
  const auto receivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  const forward::LocalRule* rule = forward::selectForwardRule(rules, in);
  std::string target = rule ? forward::ruleTarget(*rule) : std::string(defaultTarget);
  std::string localRule = rule ? (rule->Name.empty() ? rule->ID : rule->Name) : std::string();

  Event received;
  received.Kind = kinds::received;
  received.Method = request.method;
  received.Path = request.path;
  received.EventID = payload.EventID;
  received.EndpointID = payload.EndpointID;
  received.EndpointName = payload.EndpointName;
  received.RuleName = payload.RuleName;
  received.Transformed = payload.Transformed;
  received.Headers = headers;
  received.Body = std::move(in.Body);
  received.Target = target;
  emitter.Emit(received);
  observer.deliveryReceived(ReceivedDelivery{payload.DeliveryID, payload.EventID, payload.EndpointID,
                                             payload.EndpointName, payload.RuleName, payload.Transformed,
                                             request.method, request.path, *headers, request.body, target,
                                             localRule, receivedAtMs});
  request.target = std::move(target);

  std::optional<WaitingDelivery> waiting;
  if (wait != nullptr) {
    waiting.emplace();
    waiting->startedAt = startedAt;
    waiting->deadline = startedAt + std::chrono::seconds(30);
    waiting->event = received;
    waiting->deliveryID = payload.DeliveryID;
    waiting->localRule = localRule;
    waiting->receivedAtMs = receivedAtMs;
  }
  auto finish =
      [conn = std::move(conn), sessionKey = std::move(sessionKey), deliveryID = std::move(payload.DeliveryID),
       event = std::move(received), localRule = std::move(localRule), receivedAtMs,
       &emitter, &observer](forward::ForwardResult result) mutable {
        using Outcome = forward::ForwardResult::Outcome;
        FinishedDelivery finished{event, deliveryID, localRule, receivedAtMs, result};
        event.DurationMs = result.duration.count();
        // A request that could not be built (a path that makes no URL, a
        // method that is no token) failed as surely as one that got no
        // answer: the console says so instead of ending at "received".
        if (result.outcome == Outcome::notBuilt || result.outcome == Outcome::noResponse) {
          event.Kind = kinds::failed;
          event.Err = Error(result.error);
          emitter.Emit(event);
          sendDeliverResp(*conn, deliveryID, 0, std::nullopt, "", event.DurationMs, result.error, sessionKey,
                          emitter);
          observer.deliveryFinished(finished);
          return;
        }
        event.Kind = kinds::delivered;
        event.StatusCode = result.status;
        emitter.Emit(event);
        sendDeliverResp(*conn, deliveryID, result.status, result.headers, result.body, event.DurationMs, "",
                        sessionKey, emitter);
        // The relay has its answer before the delivery is recorded.
        observer.deliveryFinished(finished);
      };
  if (!waiting) {
    if (here != nullptr) {
      forwarder.submitOn(*here, std::move(request), std::move(finish));
    } else {
      forwarder.submit(std::move(request), std::move(finish));
    }
    return;
  }
  waiting->finish = std::move(finish);
  // Deliveries to a target whose server is down keep their order behind
  // those already waiting for it.
  if (wait->lined(request.target)) {
    waiting->request = std::move(request);
    wait->wait(std::move(*waiting), std::nullopt);
    return;
  }
  forwarder.submit(std::move(request), [wait, w = std::move(*waiting)](forward::ForwardResult result) mutable {
    if (forward::mayRetry(result)) {
      w.request = std::move(result.request);
      wait->wait(std::move(w), std::move(result));
      return;
    }
    w.finish(std::move(result));
  });
}

}  // namespace zv::tunnel
