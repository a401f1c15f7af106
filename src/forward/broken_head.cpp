/*
 * Judges a failed answer head in stages: the opening bytes, the status line, then each finished
 * header line. The first stage to fail sets the cause, and only a head that passes them all is
 * judged by whether the server closed the connection.
 */
#include "forward/broken_head.h"

#include <fmt/format.h>

#include "http/http_client.h"

namespace zv::forward {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The status line's own verdict: empty when it is sound.
std::string statusLineFault(std::string_view line, int& status) {
  // "HTTP/1.1 200 OK": curl reads the version, then three digits.
  std::string_view rest = line.substr(5);
  // The caller has checked the "HTTP/" prefix, so `rest` starts at the version: "1.1 200 OK".
  if (rest.size() >= 3 && rest[0] == '1' && rest[1] == '.' && isDigit(rest[2])) {
    // "HTTP/1.7" is named in the message; "HTTP/2" has no "1." and gets the general one below.
    if (rest[2] != '0' && rest[2] != '1') return fmt::format("Unsupported HTTP version (1.{}) in response", rest[2]);
    rest.remove_prefix(3);
  } else {
    return "Unsupported HTTP version in response";
  }
  // A space, three digits, then a separator or the end: " 200" passes, " 2000" does not.
  if (rest.size() < 4 || rest[0] != ' ' || !isDigit(rest[1]) || !isDigit(rest[2]) || !isDigit(rest[3]) ||
      (rest.size() > 4 && rest[4] != ' ' && rest[4] != '\r' && rest[4] != '\n')) {
    return "Unsupported response code in HTTP response";
  }
  status = (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  return "";
}

}  // namespace

HeadVerdict judgeBrokenHead(std::string_view bytes, bool ended) {
  HeadVerdict v;
  constexpr std::string_view http = "HTTP/";
  const std::string_view start = bytes.substr(0, http.size());
  // Without a newline, any part of "HTTP/" or anything starting with it counts as empty, even
  // "HTTP/1.1 200".
  if (bytes.empty() || (http.starts_with(start) && bytes.find('\n') == std::string_view::npos)) {
    v.cause = "Empty reply from server";
    return v;
  }
  if (!bytes.starts_with(http)) {
    v.cause = "Received HTTP/0.9 when not allowed";
    return v;
  }
  // Always found: bytes with the prefix but no newline returned above.
  std::size_t eol = bytes.find('\n');
  if (std::string fault = statusLineFault(bytes.substr(0, eol), v.status); !fault.empty()) {
    v.cause = std::move(fault);
    return v;
  }
  for (std::size_t at = eol + 1; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    // The unfinished line is dropped; the fields before it stay.
    if (end == std::string_view::npos) break;  // a line the server did not finish
    std::string_view line = bytes.substr(at, end + 1 - at);
    at = end + 1;
    http::AnswerHeadLine read = http::readAnswerHeadLine(line);
    if (read.kind == http::AnswerHeadLine::Kind::end) break;
    if (read.kind == http::AnswerHeadLine::Kind::field) {
      v.fields.emplace_back(read.name, read.value);
    } else if (read.kind != http::AnswerHeadLine::Kind::continuation) {
      v.cause = "Header without colon";
      return v;
    }
  }
  if (!ended) {
    // A head the parser refused although each line is sound by curl's reading.
    v.cause = "Weird server reply";
    return v;
  }
  v.answered = true;
  return v;
}

}  // namespace zv::forward
