#pragma once
// The one operation a tunnel connection offers to the tasks that answer on
// it: write one framed message as one WebSocket text message, under the
// connection's write lock, so that messages never interleave.

#include <string>

#include "base/error.h"

namespace zv::daemon {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // `framed` is the output of frameMessage. Returns the write's error.
  virtual Result<void> send(std::string framed) = 0;
};

}  // namespace zv::daemon
