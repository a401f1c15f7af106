/*
 * Stamps a text with the current UTC time and writes it to standard error, discarding the write's
 * result.
 */
#include "relay/log.h"

#include <chrono>
#include <string>

#include "base/platform/platform.h"
#include "base/time.h"

namespace zv::relay {

void logLine(std::string_view text) {
  std::string line = formatRFC3339UTC(std::chrono::system_clock::now());
  line.append(" ").append(text).append("\n");
  (void)platform::writeStdStream(platform::StdStream::Error, line);
}

}  // namespace zv::relay
