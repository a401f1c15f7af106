#include "daemon/connection.h"

namespace zv::daemon {

Result<void> connectAndServe(std::stop_token, const std::string&, Credentials&, const std::string&,
                             const std::string&, const Config&, Emitter&) {
  return fail("websocket dial: not built yet");
}

}  // namespace zv::daemon
