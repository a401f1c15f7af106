#pragma once
// Answering the relay's pings with a fresh description of the host.

#include <string_view>

#include "tunnel/events.h"
#include "tunnel/message_sender.h"

namespace zv::tunnel {

// Verifies (when a session key is in force) and answers one ping message;
// the outcome is reported through `emitter` once the answer's write ended,
// possibly on another thread. `emitter` must outlive that.
void handlePing(MessageSender& conn, std::string_view raw, std::string_view sessionKey, Emitter& emitter);

}  // namespace zv::tunnel
