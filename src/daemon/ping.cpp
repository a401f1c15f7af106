#include "daemon/ping.h"

#include "daemon/protocol.h"
#include "daemon/signing.h"
#include "daemon/sysinfo.h"

namespace zv::daemon {

namespace {

void emitMessage(Emitter& emitter, const EventKind& kind, std::string message) {
  Event e;
  e.Kind = kind;
  e.Message = std::move(message);
  emitter.Emit(e);
}

}  // namespace

void handlePing(MessageSender& conn, std::string_view raw, std::string_view sessionKey, Emitter& emitter) {
  if (!sessionKey.empty() && !verifyIncomingMessage(raw, sessionKey)) {
    emitMessage(emitter, kinds::security, messages::rejectedPing);
    return;
  }
  auto ping = parsePingMessage(raw);
  if (!ping || ping->PingID.empty()) return;

  keyValueMessage resp = pingRespMessage(ping->PingID, CollectSystemInfo());
  auto report = [&emitter, shortID = ping->PingID.substr(0, 8)](const Result<void>& sent) {
    if (!sent) {
      emitMessage(emitter, kinds::error, messages::sendPingResponseFailed(sent.error()));
    } else {
      emitMessage(emitter, kinds::ping, shortID);
    }
  };
  // A message that cannot be signed is never sent; it fails like a write.
  if (auto signedOK = signMessage(resp, sessionKey); !signedOK) return report(signedOK);
  // The ping worker does not wait for the tunnel's writes: the outcome is
  // reported when the write ends.
  conn.sendAsync(frameMessage(resp), std::move(report));
}

}  // namespace zv::daemon
