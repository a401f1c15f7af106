#pragma once
// One finished delivery as the history keeps it: what arrived, what was sent
// to the local server, and what it answered.

#include <cstdint>
#include <map>
#include <string>

namespace zv::history {

enum class Origin { relay, replay };

struct Body {
  std::string bytes;      // possibly cut (see truncated)
  std::int64_t size = 0;  // the real size
  bool truncated = false;
  bool operator==(const Body&) const = default;
};

struct Record {
  std::int64_t row = 0;  // given by the store
  Origin origin = Origin::relay;
  std::int64_t replayOf = 0;  // the row replayed, for a replay
  std::string deliveryID;
  std::string eventID;
  std::string endpointID;
  std::string endpointName;
  std::string relayRule;  // the relay's rule that produced the delivery
  std::string localRule;  // the local rule that chose the target; empty: the default target
  std::int64_t receivedAtMs = 0;  // Unix time in milliseconds
  std::string method;
  std::string path;
  std::string target;  // the base URL the request went to
  std::string url;     // the whole request URL; empty when none was built
  std::map<std::string, std::string> requestHeaders;  // as sent to the local server
  Body requestBody;
  std::int64_t status = 0;  // 0: no answer
  std::map<std::string, std::string> responseHeaders;
  Body responseBody;
  std::int64_t durationMs = 0;
  std::string error;
  // A delivery sent again once its local server was back: the row it
  // redelivers (0: none). Read from the store, never written with a record.
  std::int64_t redeliveryOf = 0;
  // For a delivery kept while its local server was down: "held",
  // "redelivering", "redelivered" or "given_up"; empty otherwise. Read only.
  std::string hold{};
  bool operator==(const Record&) const = default;
};

// Bodies above this are stored cut.
inline constexpr std::size_t bodyStoreLimit = 1 << 20;

// A body for storing: cut to `limit` bytes, keeping its real size.
Body storedBody(std::string bytes, std::size_t limit = bodyStoreLimit);

std::string_view originName(Origin o);

}  // namespace zv::history
