#pragma once
// The one operation a tunnel connection offers to the tasks that answer on
// it: write one framed message as one WebSocket text message, under the
// connection's write lock, so that messages never interleave.

#include <functional>
#include <string>

#include "base/error.h"

namespace zv::tunnel {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // `framed` is the output of frameMessage. Queues the message without
  // waiting for the write; `done` gets the write's outcome later, possibly
  // on another thread, so callers are never held up by a slow connection.
  virtual void sendAsync(std::string framed, std::function<void(Result<void>)> done) = 0;
};

}  // namespace zv::tunnel
