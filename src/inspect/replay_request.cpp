#include "inspect/replay_request.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"

namespace zv::inspect {

namespace {

// A line break inside a value would end the header line and let the remainder pass as another
// header.
bool validHeaderText(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Letters, digits and the punctuation HTTP allows in a token. Serves both methods and header
// names; an empty string fails.
bool validToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

Result<HeaderList> readHeaders(const json& value) {
  HeaderList out;
  // Shared by both accepted shapes, so they pass the same checks.
  auto add = [&](const json& name, const json& text) -> Result<void> {
    if (!name.is_string() || !text.is_string()) return fail("headers: names and values must be strings");
    auto n = name.get<std::string>();
    auto v = text.get<std::string>();
    if (!validToken(n)) return fail("headers: invalid name " + n);
    if (!validHeaderText(v)) return fail("headers: the value of " + n + " holds a line break or NUL");
    out.emplace_back(std::move(n), std::move(v));
    return {};
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto r = add(json(it.key()), it.value()); !r) return std::unexpected(r.error());
  } else if (value.is_array()) {
    for (const auto& pair : value) {
      if (!pair.is_array() || pair.size() != 2) return fail("headers: each entry must be [name, value]");
      if (auto r = add(pair[0], pair[1]); !r) return std::unexpected(r.error());
    }
  } else {
    return fail("headers must be an array of [name, value] or an object");
  }
  return out;
}

}  // namespace

Result<ReplayOverrides> parseReplayRequest(std::string_view body) {
  ReplayOverrides out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto doc = parseJSON(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("the replay request must be a JSON object");
  for (const char* key : {"to", "method", "path", "body_base64"}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string(key) + " must be a string");
    std::string text = it->get<std::string>();
    if (std::string_view(key) == "to") {
      out.to = std::move(text);
    } else if (std::string_view(key) == "method") {
      if (!validToken(text)) return fail("method is not a valid HTTP method");
      out.method = std::move(text);
    } else if (std::string_view(key) == "path") {
      if (!text.starts_with('/') || !validHeaderText(text) || text.find(' ') != std::string::npos)
        return fail("path must start with / and hold no blanks or line breaks");
      out.path = std::move(text);
    } else {
      auto bytes = base64Decode(text);
      if (!bytes) return failWrap("body_base64", bytes.error());
      out.body = std::move(*bytes);
    }
  }
  if (auto it = doc->find("force"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("force must be true or false");
    out.force = it->get<bool>();
  }
  // On unless turned off: a replay with its old signature is rejected by
  // any handler that checks the timestamp.
  if (auto it = doc->find("resign"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("resign must be true or false");
    out.resign = it->get<bool>();
  }
  if (auto it = doc->find("headers"); it != doc->end() && !it->is_null()) {
    auto headers = readHeaders(*it);
    if (!headers) return std::unexpected(headers.error());
    out.headers = std::move(*headers);
  }
  return out;
}

}  // namespace zv::inspect
