#pragma once
// One webhook from the tunnel: replayed against the local server, reported
// as events, and answered with a signed "deliver_resp".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/delivery_observer.h"
#include "tunnel/events.h"
#include "forward/forwarder.h"
#include "forward/matcher.h"
#include "tunnel/message_sender.h"
#include "tunnel/server_wait.h"
#include "wire/protocol.h"
#include "wire/signing.h"

namespace zv::tunnel {

// Forwards one delivery without waiting for it: emits `received` and tells
// `observer` on the calling thread, then hands the request to `forwarder`;
// the outcome event, the answer and the observer's `deliveryFinished`
// follow on the forwarding thread. The answer goes through `conn`, which is
// kept alive until then (a delivery outlives its connection, whose send
// then fails). `emitter` and `observer` must outlive the forwarder.
// With `wait`, a delivery whose server refuses the connection (or whose
// target has others waiting) is handed to it instead of failing at once.
// With `here` (the calling thread's own loop) and no `wait`, the local
// request may run on that loop (see LocalForwarder::submitOn), and the rest
// follows there.
void handleDeliver(forward::LocalForwarder& forwarder, std::shared_ptr<MessageSender> conn, std::string_view defaultTarget,
                   const std::vector<forward::LocalRule>& rules, std::string sessionKey, wire::deliverPayload payload,
                   Emitter& emitter, DeliveryObserver& observer, ServerWait* wait = nullptr,
                   boost::asio::io_context* here = nullptr);

// Builds, signs and writes one "deliver_resp"; a failure to sign or to write
// is reported as an `error` event and nothing is sent.
void sendDeliverResp(MessageSender& conn, std::string_view deliveryID, std::int64_t statusCode,
                     const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                     std::int64_t durationMs, std::string_view errorText, std::string_view sessionKey,
                     Emitter& emitter);
// The same with the nonce drawn from `random`.
void sendDeliverRespWith(MessageSender& conn, std::string_view deliveryID, std::int64_t statusCode,
                         const std::optional<std::map<std::string, std::string>>& headers, std::string_view body,
                         std::int64_t durationMs, std::string_view errorText, std::string_view sessionKey,
                         Emitter& emitter, const wire::randomSource& random);

// The body as shown in events and searched by rules: its first 16384 bytes,
// followed by "…(truncated)" when it is longer.
std::string cappedBody(std::string_view body);

}  // namespace zv::tunnel
