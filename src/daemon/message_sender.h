#pragma once
// The one operation a tunnel connection offers to the tasks that answer on
// it: write one framed message as one WebSocket text message, under the
// connection's write lock, so that messages never interleave.

#include <functional>
#include <string>

#include "base/error.h"

namespace zv::daemon {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // `framed` is the output of frameMessage. Returns the write's error.
  virtual Result<void> send(std::string framed) = 0;
  // Queues the message without waiting for the write; `done` gets the
  // write's outcome later, possibly on another thread. A connection whose
  // writes may take a while overrides this so callers are not held up.
  virtual void sendAsync(std::string framed, std::function<void(Result<void>)> done) {
    done(send(std::move(framed)));
  }
};

}  // namespace zv::daemon
