#pragma once
// One finished delivery as the history keeps it: what arrived, what was sent
// to the local server, and what it answered.

#include <cstdint>
#include <map>
#include <string>

namespace zv::history {

// sent: a test delivery made by `zendrova send`, straight to the local server.
enum class Origin { relay, replay, sent };

// An answer's headers: a name the answer repeats (two Set-Cookie lines)
// keeps every value, in the order they came.
using HeaderLines = std::multimap<std::string, std::string>;

struct Body {
  std::string bytes;      // possibly cut (see truncated)
  std::int64_t size = 0;  // the real size
  bool truncated = false;
  bool operator==(const Body&) const = default;
};

// The signature check made on arrival; an empty verdict: none was made (no
// secret and no known scheme's headers).
struct SignatureCheck {
  std::string verdict;  // verified, mismatch, stale, missing, malformed or not_checked
  std::string scheme;
  std::string message;  // one line, as the console shows a failure
  bool operator==(const SignatureCheck&) const = default;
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
  HeaderLines responseHeaders;
  Body responseBody;
  std::int64_t durationMs = 0;
  std::string error;
  // Why the request as recorded cannot be sent (a header with CR, LF or
  // NUL, a method that is no token, a path that makes no URL): a replay
  // would have to send something else. Empty when it can be sent.
  std::string notSendable;
  SignatureCheck signature{};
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

// An answer's headers from the first value of each name and the later
// values of repeated names.
HeaderLines headerLinesOf(std::map<std::string, std::string>&& first, std::multimap<std::string, std::string>&& more);

std::string_view originName(Origin o);
// The origin a stored name gives; relay for names it does not know.
Origin originFromName(std::string_view name);

}  // namespace zv::history
