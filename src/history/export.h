#pragma once
// The history in the forms other tools read: a JSON record per delivery,
// HAR 1.2, and runnable curl commands. Secret header values are hidden
// unless `reveal` is set.

#include <string>
#include <vector>

#include "base/json.h"
#include "history/record.h"

namespace zv::history {

// The body as JSON members: "body" when it is UTF-8 text, else
// "body_base64"; with "body_size" and "body_truncated".
void putBody(ordered_json& into, const Body& body);

// One delivery; `withDetail` adds headers and bodies.
// The signature check on arrival as JSON; null when none was made.
ordered_json signatureJSON(const SignatureCheck& s);
ordered_json recordJSON(const Record& r, bool withDetail, bool reveal);

// The request URL as recorded, else the target followed by the path.
std::string requestURLOf(const Record& r);

// A HAR 1.2 document holding the deliveries in the order given.
ordered_json harOf(const std::vector<Record>& records, std::string_view creatorVersion, bool reveal);

// One POSIX shell command line (ending in a line break) that sends the request again with curl.
std::string curlCommand(const Record& r, bool reveal);

// The local time with milliseconds, "2006-01-02 15:04:05.000".
std::string localTimeText(std::int64_t unixMs);
// RFC 3339 in UTC with milliseconds.
std::string utcTimeText(std::int64_t unixMs);

}  // namespace zv::history
