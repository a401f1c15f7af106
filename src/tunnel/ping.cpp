#include "tunnel/ping.h"

#include "wire/protocol.h"
#include "wire/signing.h"
#include "tunnel/sysinfo.h"

namespace zv::tunnel {

namespace {

void emitMessage(Emitter& emitter, const EventKind& kind, std::string message) {
  Event e;
  e.Kind = kind;
  e.Message = std::move(message);
  emitter.Emit(e);
}

}  // namespace

void handlePing(MessageSender& conn, std::string_view raw, std::string_view sessionKey, Emitter& emitter) {
  if (!sessionKey.empty() && !wire::verifyIncomingMessage(raw, sessionKey)) {
    emitMessage(emitter, kinds::security, messages::rejectedPing);
    return;
  }
  auto ping = wire::parsePingMessage(raw);
  if (!ping || ping->PingID.empty()) return;

  wire::keyValueMessage resp = wire::pingRespMessage(ping->PingID, CollectSystemInfo());
  auto report = [&emitter, shortID = ping->PingID.substr(0, 8)](const Result<void>& sent) {
    if (!sent) {
      emitMessage(emitter, kinds::error, messages::sendPingResponseFailed(sent.error()));
    } else {
      emitMessage(emitter, kinds::ping, shortID);
    }
  };
  // A message that cannot be signed is never sent; it fails like a write.
  if (auto signedOK = wire::signMessage(resp, sessionKey); !signedOK) return report(signedOK);
  // The ping worker does not wait for the tunnel's writes: the outcome is
  // reported when the write ends.
  conn.sendAsync(wire::frameMessage(resp), std::move(report));
}

}  // namespace zv::tunnel
