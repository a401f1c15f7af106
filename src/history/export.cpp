/*
 * Renders history records as JSON, as a HAR document and as curl commands. Headers and URLs pass
 * through shownHeaders() and shownURL(), which redact them unless reveal is set; bodies are not
 * affected by that switch. Body bytes that cannot stand as text travel as base64 in each of the
 * three forms. The helpers keep no state, so a result depends only on the arguments and, for local
 * times, the time zone.
 */
#include "history/export.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/http_status.h"
#include "base/secret_names.h"
#include "base/unicode_text.h"
#include "history/redact.h"

namespace zv::history {

namespace {

template <class Headers>
Headers shownHeaders(const Headers& h, bool reveal) {
  return reveal ? h : redactHeaders(h);
}

std::string shownURL(const Record& r, bool reveal) {
  const std::string url = requestURLOf(r);
  return reveal ? url : redactQuery(url);
}

// A repeated name's values as a list, in order.
template <class Headers>
ordered_json headerObject(const Headers& h) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : h) {
    if (h.count(k) == 1) {
      j[k] = v;
    } else {
      // j[k] starts as null and push_back turns null into an array, so the first of several values
      // already opens the list: values a and b give ["a","b"], a single a gives "a".
      j[k].push_back(v);
    }
  }
  return j;
}

template <class Headers>
ordered_json headerList(const Headers& h) {
  ordered_json list = ordered_json::array();
  // HAR wants one name and value object per header line, so repeated names stay separate entries
  // instead of being merged as in headerObject().
  for (const auto& [k, v] : h) list.push_back(ordered_json{{"name", k}, {"value", v}});
  return list;
}

template <class Headers>
std::string contentType(const Headers& h) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Content-Type")) return v;
  }
  return "";
}

// The query's parameters, decoded, as HAR lists them.
ordered_json queryList(std::string_view url) {
  ordered_json list = ordered_json::array();
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return list;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::size_t start = 0;
  // The bound includes the end so that a trailing "&" yields one last empty pair, which is
  // skipped. "a=1&&b" gives a with "1" and b with an empty value.
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      std::string value = eq == std::string_view::npos ? "" : queryUnescape(pair.substr(eq + 1));
      // Only the first "=" splits: "a=b=c" is the name a with the value "b=c". Without one, eq is
      // npos and the whole pair is the name. Splitting comes before decoding, so an encoded "&" or
      // "=" stays inside its value.
      list.push_back(ordered_json{{"name", queryUnescape(pair.substr(0, eq))}, {"value", std::move(value)}});
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return list;
}

// Text that a terminal would not show as it is: controls (CR can return to
// the line's start and paint a different command over the real one), DEL,
// C1 controls, invisible and bidirectional formatting, invalid UTF-8.
bool needsEscapes(std::string_view s) {
  // Checked first, so that the loop decodes only valid text.
  if (!isValidUTF8(s)) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto r = decodeRune(s.substr(i));
    i += r.size;
    // Line breaks and tabs pass, since plain single quotes carry them unchanged.
    if ((r.rune < 0x20 && r.rune != '\n' && r.rune != '\t') || r.rune == 0x7f || (r.rune >= 0x80 && r.rune <= 0x9f) ||
        (r.rune >= 0x200b && r.rune <= 0x200f) || (r.rune >= 0x202a && r.rune <= 0x202e) ||
        (r.rune >= 0x2060 && r.rune <= 0x2069) || r.rune == 0xfeff || r.rune == 0x061c) {
      return true;
    }
  }
  return false;
}

// A word for the shell: in single quotes, or, when it holds anything a
// terminal would not show as it is, in $'...' with every byte outside
// printable ASCII written as \xNN, so the command reads as what it runs.
std::string shellQuote(std::string_view s) {
  if (needsEscapes(s)) {
    std::string out = "$'";
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      // Inside $'...' these two are special and need a backslash. A quote followed by a carriage
      // return comes out as $'\'\x0d'.
      if (c == '\'' || c == '\\') {
        out += '\\';
        out += c;
      } else if (b < 0x20 || b >= 0x7f) {
        // Two digits each time: a bare \xd followed by the letter a would be read as \xda.
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += c;
      }
    }
    return out + "'";
  }
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Tells whether a body can be given as a shell word. NUL, which no argument can hold, fails with
// the other control characters; empty text passes. DEL and C1 controls pass as well and are left
// to shellQuote() to escape.
bool isPrintableText(std::string_view s) {
  if (!isValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

std::tm tmOf(std::int64_t unixMs, bool local) {
  // Whole seconds only; the two callers print the remainder themselves, so 1500 ms is second 1
  // with ".500".
  std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
#ifdef _WIN32
  // The Windows functions take the result first, the POSIX ones the time first. Both fill the
  // caller's struct rather than a shared static one.
  if (local) localtime_s(&tm, &t); else gmtime_s(&tm, &t);
#else
  if (local) localtime_r(&t, &tm); else gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace

std::string localTimeText(std::int64_t unixMs) {
  std::tm tm = tmOf(unixMs, true);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

std::string utcTimeText(std::int64_t unixMs) {
  std::tm tm = tmOf(unixMs, false);
  // The "Z" is right only because tmOf() was asked for UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

void putBody(ordered_json& into, const Body& body) {
  // A JSON string must be valid Unicode, so other bytes go under a different key. Readers tell the
  // two forms apart by which key is present.
  if (isValidUTF8(body.bytes)) {
    into["body"] = body.bytes;
  } else {
    into["body_base64"] = base64Encode(body.bytes);
  }
  into["body_size"] = body.size;
  into["body_truncated"] = body.truncated;
}

std::string requestURLOf(const Record& r) { return r.url.empty() ? r.target + r.path : r.url; }

ordered_json signatureJSON(const SignatureCheck& s) {
  if (s.verdict.empty()) return nullptr;
  ordered_json j;
  j["verdict"] = s.verdict;
  j["scheme"] = s.scheme;
  j["message"] = s.message;
  return j;
}

ordered_json recordJSON(const Record& r, bool withDetail, bool reveal) {
  // Members keep the order in which they are assigned, so moving a line changes the output.
  ordered_json j;
  j["row"] = r.row;
  j["delivery_id"] = r.deliveryID;
  j["event_id"] = r.eventID;
  j["origin"] = std::string(originName(r.origin));
  // This key and the next two are left out when they do not apply, not set to null, so a reader
  // must test for them.
  if (r.origin == Origin::replay) j["replay_of"] = r.replayOf;
  if (r.redeliveryOf != 0) j["redelivery_of"] = r.redeliveryOf;
  if (!r.hold.empty()) j["hold"] = r.hold;
  j["endpoint_id"] = r.endpointID;
  j["endpoint_name"] = r.endpointName;
  j["relay_rule"] = r.relayRule;
  j["local_rule"] = r.localRule;
  j["received_at"] = utcTimeText(r.receivedAtMs);
  j["method"] = r.method;
  // The path can carry the same query as the URL, so it has to be redacted as well.
  j["path"] = reveal ? r.path : redactQuery(r.path);
  j["target"] = r.target;
  j["url"] = shownURL(r, reveal);
  j["status"] = r.status;
  j["duration_ms"] = r.durationMs;
  j["error"] = r.error;
  j["signature"] = signatureJSON(r.signature);
  // The short form gives body sizes in place of the bodies and ends here, without copying headers
  // or bytes.
  if (!withDetail) {
    j["request_size"] = r.requestBody.size;
    j["response_size"] = r.responseBody.size;
    return j;
  }
  ordered_json request;
  request["headers"] = headerObject(shownHeaders(r.requestHeaders, reveal));
  putBody(request, r.requestBody);
  j["request"] = std::move(request);
  ordered_json response;
  response["headers"] = headerObject(shownHeaders(r.responseHeaders, reveal));
  putBody(response, r.responseBody);
  j["response"] = std::move(response);
  return j;
}

ordered_json harOf(const std::vector<Record>& records, std::string_view creatorVersion, bool reveal) {
  ordered_json entries = ordered_json::array();
  for (const auto& r : records) {
    ordered_json request;
    request["method"] = r.method;
    request["url"] = shownURL(r, reveal);
    // A fixed value, not one taken from the record; HAR requires the member.
    request["httpVersion"] = "HTTP/1.1";
    // HAR requires this list even when empty. Cookies appear only as header lines.
    request["cookies"] = ordered_json::array();
    request["headers"] = headerList(shownHeaders(r.requestHeaders, reveal));
    // Built from the URL as shown, so a value redacted there does not reappear here.
    request["queryString"] = queryList(shownURL(r, reveal));
    if (r.requestBody.size > 0) {
      ordered_json post;
      post["mimeType"] = contentType(r.requestHeaders);
      if (isValidUTF8(r.requestBody.bytes)) {
        post["text"] = r.requestBody.bytes;
      } else {
        // HAR has no encoding member for request bodies; this is what tools accept.
        post["text"] = base64Encode(r.requestBody.bytes);
        post["comment"] = "base64";
      }
      request["postData"] = std::move(post);
    }
    // In HAR, -1 means that the size is not available.
    request["headersSize"] = -1;
    request["bodySize"] = r.requestBody.size;

    ordered_json content;
    content["size"] = r.responseBody.size;
    content["mimeType"] = contentType(r.responseHeaders);
    if (isValidUTF8(r.responseBody.bytes)) {
      content["text"] = r.responseBody.bytes;
    } else {
      content["text"] = base64Encode(r.responseBody.bytes);
      content["encoding"] = "base64";
    }
    ordered_json response;
    response["status"] = r.status;
    response["statusText"] = std::string(reasonPhrase(static_cast<int>(r.status)));
    response["httpVersion"] = "HTTP/1.1";
    response["cookies"] = ordered_json::array();
    response["headers"] = headerList(shownHeaders(r.responseHeaders, reveal));
    response["content"] = std::move(content);
    response["redirectURL"] = "";
    response["headersSize"] = -1;
    // With status 0 the size is given as unavailable, which keeps it apart from an answer with an
    // empty body, where it is 0.
    response["bodySize"] = r.status == 0 ? -1 : r.responseBody.size;
    // HAR reserves a leading underscore for custom members, so other readers can ignore this one.
    if (!r.error.empty()) response["_error"] = r.error;

    ordered_json entry;
    entry["startedDateTime"] = utcTimeText(r.receivedAtMs);
    entry["time"] = r.durationMs;
    entry["request"] = std::move(request);
    entry["response"] = std::move(response);
    entry["cache"] = ordered_json::object();
    // HAR expects the phases to add up to the entry's time. With no breakdown here, the whole
    // duration counts as waiting: 120 ms is 0 + 120 + 0.
    entry["timings"] = ordered_json{{"send", 0}, {"wait", r.durationMs}, {"receive", 0}};
    entry["comment"] = fmt::format("row {}, delivery {}", r.row, r.deliveryID);
    entries.push_back(std::move(entry));
  }
  ordered_json log;
  log["version"] = "1.2";
  log["creator"] = ordered_json{{"name", "zendrova"}, {"version", std::string(creatorVersion)}};
  log["entries"] = std::move(entries);
  return ordered_json{{"log", std::move(log)}};
}

std::string curlCommand(const Record& r, bool reveal) {
  std::string cmd;
  const bool text = isPrintableText(r.requestBody.bytes);
  // Bytes a shell word cannot carry come through standard input.
  if (!r.requestBody.bytes.empty() && !text) {
    // The pipe feeds curl's standard input and must go with the "@-" chosen below under the same
    // condition.
    cmd += fmt::format("printf '%s' {} | base64 -d | ", shellQuote(base64Encode(r.requestBody.bytes)));
  }
  // The method is always spelled out, because a data option alone would make curl send a POST,
  // even for a recorded PUT.
  cmd += fmt::format("curl -X {} {}", shellQuote(r.method), shellQuote(shownURL(r, reveal)));
  for (const auto& [k, v] : shownHeaders(r.requestHeaders, reveal)) cmd += " -H " + shellQuote(k + ": " + v);
  // Plain --data would strip line breaks from what it reads through "@-", altering a binary body.
  if (!r.requestBody.bytes.empty()) cmd += text ? " --data-binary " + shellQuote(r.requestBody.bytes) : " --data-binary @-";
  return cmd + "\n";
}

}  // namespace zv::history
