#include "cli/console/history_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "history/export.h"
#include "history/redact.h"

namespace zv::cli {

namespace {

constexpr std::size_t pathColumnLimit = 48;

// Kept for a local server that was down, and not delivered yet.
bool isHeld(const history::Record& r) { return r.hold == "held" || r.hold == "redelivering"; }

std::string statusText(const history::Record& r) {
  if (r.status == 0 && isHeld(r)) return "\x1b[33mheld\x1b[0m";
  if (r.status == 0) return "\x1b[31mfailed\x1b[0m";
  std::string_view colour = r.status >= 400 ? "31" : r.status < 300 ? "32" : "33";
  return fmt::format("\x1b[{}m{}\x1b[0m", colour, r.status);
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t n = codePointCount(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string cut(std::string text, std::size_t width) {
  if (codePointCount(text) <= width) return text;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count + 1 < width;) {
    auto rune = decodeRune(std::string_view(text).substr(i));
    out.append(text, i, rune.size);
    i += rune.size;
    ++count;
  }
  return out + "\u2026";
}

// Line by line, each made safe; the line breaks stay.
std::string safeLines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += terminalText(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

bool looksBinary(std::string_view s) {
  if (!isValidUTF8(s)) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\n' && u != '\r' && u != '\t';
  });
}

std::string hexDump(std::string_view s) {
  std::string out;
  for (std::size_t off = 0; off < s.size(); off += 16) {
    out += fmt::format("{:08x}  ", off);
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < s.size()) {
        auto c = static_cast<unsigned char>(s[off + i]);
        out += fmt::format("{:02x} ", c);
        ascii += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string formFields(std::string_view s) {
  std::string out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('&', start);
    std::string_view pair = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string name = formDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
      out += fmt::format("{} = {}\n", terminalText(name), terminalText(value));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string headerLines(const std::map<std::string, std::string>& headers, bool reveal) {
  std::string out;
  for (const auto& [k, v] : reveal ? headers : history::redactHeaders(headers)) {
    out += fmt::format("{}: {}\n", terminalText(k), terminalText(v));
  }
  return out;
}

std::string contentTypeOf(const std::map<std::string, std::string>& h) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Content-Type")) return asciiLower(v);
  }
  return "";
}

}  // namespace

std::string renderHistoryList(const std::vector<history::Record>& rows) {
  if (rows.empty()) return "No deliveries in the history.\n";
  std::vector<std::string> paths;
  std::size_t pathWidth = 4;
  for (const auto& r : rows) {
    paths.push_back(cut(terminalText(r.path), pathColumnLimit));
    pathWidth = std::max(pathWidth, codePointCount(paths.back()));
  }
  std::size_t rowWidth = std::max<std::size_t>(3, std::to_string(rows.front().row).size());
  std::string out = fmt::format("{:>{}}  {:<8}  {:<23}  {:<7} {}  {:<6}  {:>8}  {}\n", "ROW", rowWidth, "ID", "TIME",
                                "METHOD", padded("PATH", pathWidth), "STATUS", "DURATION", "TARGET");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::string id = r.deliveryID.size() > 8 ? r.deliveryID.substr(0, 8) : r.deliveryID;
    std::string status = statusText(r);
    const std::size_t statusWidth = r.status != 0 ? std::to_string(r.status).size() : isHeld(r) ? 4 : 6;
    std::string target = terminalText(r.target);
    if (r.origin == history::Origin::replay) target += fmt::format(" (replay of {})", r.replayOf);
    if (r.redeliveryOf != 0) target += fmt::format(" (redelivery of {})", r.redeliveryOf);
    if (r.hold == "redelivered") target += " (redelivered)";
    if (r.hold == "given_up") target += " (given up)";
    out += fmt::format("{:>{}}  {:<8}  {:<23}  {:<7} {}  {}{}  {:>8}  {}\n", r.row, rowWidth, terminalText(id),
                       history::localTimeText(r.receivedAtMs), terminalText(r.method), padded(paths[i], pathWidth),
                       status, std::string(6 - std::min<std::size_t>(6, statusWidth), ' '),
                       formatDuration(std::chrono::milliseconds(r.durationMs)), target);
  }
  return out;
}

std::string renderBody(const history::Body& body, const std::string& contentType) {
  std::string out;
  if (body.bytes.empty()) {
    out = "(no body)\n";
  } else if (looksBinary(body.bytes)) {
    out = hexDump(body.bytes);
  } else if (contentType.find("x-www-form-urlencoded") != std::string::npos) {
    out = formFields(body.bytes);
  } else {
    // In the order the sender wrote the members.
    ordered_json parsed = ordered_json::parse(body.bytes, nullptr, false);
    bool isJSON = !parsed.is_discarded() && (parsed.is_object() || parsed.is_array());
    out = safeLines(isJSON ? parsed.dump(2, ' ', false, ordered_json::error_handler_t::replace) : body.bytes);
    if (out.empty() || out.back() != '\n') out += '\n';
  }
  if (body.truncated) {
    out += fmt::format("[truncated: {} of {} bytes stored]\n", body.bytes.size(), body.size);
  }
  return out;
}

std::string renderHistoryDetail(const history::Record& r, bool reveal) {
  std::string out;
  out += fmt::format("Delivery  {} (row {})\n", terminalText(r.deliveryID), r.row);
  if (!r.eventID.empty()) out += fmt::format("Event     {}\n", terminalText(r.eventID));
  if (!r.endpointName.empty() || !r.endpointID.empty()) {
    out += fmt::format("Endpoint  {} ({})\n", terminalText(r.endpointName), terminalText(r.endpointID));
  }
  out += fmt::format("Received  {}\n", history::localTimeText(r.receivedAtMs));
  out += fmt::format("Target    {}{}\n", terminalText(r.target),
                     r.localRule.empty() ? std::string() : fmt::format(" (rule {})", terminalText(r.localRule)));
  if (!r.relayRule.empty()) out += fmt::format("Relay rule {}\n", terminalText(r.relayRule));
  if (r.origin == history::Origin::replay) out += fmt::format("Replay of row {}\n", r.replayOf);
  if (r.redeliveryOf != 0) out += fmt::format("Redelivery of row {}\n", r.redeliveryOf);
  if (!r.hold.empty()) out += fmt::format("Held      {}\n", r.hold == "given_up" ? "given up" : r.hold);
  out += fmt::format("Duration  {}\n", formatDuration(std::chrono::milliseconds(r.durationMs)));

  out += fmt::format("\n--- request\n{} {}\n", terminalText(r.method), terminalText(history::requestURLOf(r)));
  out += headerLines(r.requestHeaders, reveal);
  out += "\n" + renderBody(r.requestBody, contentTypeOf(r.requestHeaders));

  out += "\n--- answer\n";
  if (r.status == 0) {
    out += fmt::format("\x1b[31mno answer\x1b[0m: {}\n", terminalText(r.error));
    return out;
  }
  out += fmt::format("{}\n", statusText(r));
  out += headerLines(r.responseHeaders, reveal);
  out += "\n" + renderBody(r.responseBody, contentTypeOf(r.responseHeaders));
  return out;
}

Result<std::int64_t> parseSince(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid --since {}: use a number and a unit, as in 90s, 10m, 2h or 1d", goQuote(text))); };
  if (text.size() < 2) return invalid();
  std::int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9' || n > 1'000'000'000) return invalid();
    n = n * 10 + (c - '0');
  }
  switch (text.back()) {
    case 's': return n * 1000;
    case 'm': return n * 60'000;
    case 'h': return n * 3'600'000;
    case 'd': return n * 86'400'000;
    default: return invalid();
  }
}

}  // namespace zv::cli
