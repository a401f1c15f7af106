#include "history/export.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/unicode_text.h"
#include "history/redact.h"

namespace zv::history {

namespace {

std::map<std::string, std::string> shownHeaders(const std::map<std::string, std::string>& h, bool reveal) {
  return reveal ? h : redactHeaders(h);
}

ordered_json headerObject(const std::map<std::string, std::string>& h) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : h) j[k] = v;
  return j;
}

ordered_json headerList(const std::map<std::string, std::string>& h) {
  ordered_json list = ordered_json::array();
  for (const auto& [k, v] : h) list.push_back(ordered_json{{"name", k}, {"value", v}});
  return list;
}

std::string contentType(const std::map<std::string, std::string>& h) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Content-Type")) return v;
  }
  return "";
}

// A word for the shell, in single quotes.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool isPrintableText(std::string_view s) {
  if (!isValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

std::tm tmOf(std::int64_t unixMs, bool local) {
  std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
#ifdef _WIN32
  if (local) localtime_s(&tm, &t); else gmtime_s(&tm, &t);
#else
  if (local) localtime_r(&t, &tm); else gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace

std::string localTimeText(std::int64_t unixMs) {
  std::tm tm = tmOf(unixMs, true);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

std::string utcTimeText(std::int64_t unixMs) {
  std::tm tm = tmOf(unixMs, false);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

void putBody(ordered_json& into, const Body& body) {
  if (isValidUTF8(body.bytes)) {
    into["body"] = body.bytes;
  } else {
    into["body_base64"] = base64Encode(body.bytes);
  }
  into["body_size"] = body.size;
  into["body_truncated"] = body.truncated;
}

std::string requestURLOf(const Record& r) { return r.url.empty() ? r.target + r.path : r.url; }

ordered_json recordJSON(const Record& r, bool withDetail, bool reveal) {
  ordered_json j;
  j["row"] = r.row;
  j["delivery_id"] = r.deliveryID;
  j["event_id"] = r.eventID;
  j["origin"] = std::string(originName(r.origin));
  if (r.origin == Origin::replay) j["replay_of"] = r.replayOf;
  if (r.redeliveryOf != 0) j["redelivery_of"] = r.redeliveryOf;
  if (!r.hold.empty()) j["hold"] = r.hold;
  j["endpoint_id"] = r.endpointID;
  j["endpoint_name"] = r.endpointName;
  j["relay_rule"] = r.relayRule;
  j["local_rule"] = r.localRule;
  j["received_at"] = utcTimeText(r.receivedAtMs);
  j["method"] = r.method;
  j["path"] = r.path;
  j["target"] = r.target;
  j["url"] = requestURLOf(r);
  j["status"] = r.status;
  j["duration_ms"] = r.durationMs;
  j["error"] = r.error;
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
    request["url"] = requestURLOf(r);
    request["httpVersion"] = "HTTP/1.1";
    request["cookies"] = ordered_json::array();
    request["headers"] = headerList(shownHeaders(r.requestHeaders, reveal));
    request["queryString"] = ordered_json::array();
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
    response["statusText"] = "";
    response["httpVersion"] = "HTTP/1.1";
    response["cookies"] = ordered_json::array();
    response["headers"] = headerList(shownHeaders(r.responseHeaders, reveal));
    response["content"] = std::move(content);
    response["redirectURL"] = "";
    response["headersSize"] = -1;
    response["bodySize"] = r.status == 0 ? -1 : r.responseBody.size;
    if (!r.error.empty()) response["_error"] = r.error;

    ordered_json entry;
    entry["startedDateTime"] = utcTimeText(r.receivedAtMs);
    entry["time"] = r.durationMs;
    entry["request"] = std::move(request);
    entry["response"] = std::move(response);
    entry["cache"] = ordered_json::object();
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
    cmd += fmt::format("printf '%s' {} | base64 -d | ", shellQuote(base64Encode(r.requestBody.bytes)));
  }
  cmd += fmt::format("curl -X {} {}", shellQuote(r.method), shellQuote(requestURLOf(r)));
  for (const auto& [k, v] : shownHeaders(r.requestHeaders, reveal)) cmd += " -H " + shellQuote(k + ": " + v);
  if (!r.requestBody.bytes.empty()) cmd += text ? " --data-binary " + shellQuote(r.requestBody.bytes) : " --data-binary @-";
  return cmd + "\n";
}

}  // namespace zv::history
