/*
 * Renders recorded deliveries as text for the console: a table with one line per record, or a
 * single record with its request and answer. The table is built in two passes, since the column
 * widths are known only after each cell has been escaped and shortened. The detail view picks a
 * form for each body by looking at its bytes and content type, and stops early when no answer was
 * recorded. Colour is added last, after any measuring, because escape codes take up bytes but no
 * columns. The parser for --since is separate from the rendering and shares no state with it.
 */
#include "cli/console/history_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/elapsed_text.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/secret_names.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "history/export.h"
#include "history/redact.h"

namespace zv::cli {

namespace {

// These limits count code points and include the ellipsis that cut() adds.
constexpr std::size_t pathColumnLimit = 48;
constexpr std::size_t methodColumnLimit = 10;
constexpr std::size_t endpointColumnLimit = 24;

// Kept for a local server that was down, and not delivered yet.
bool isHeld(const history::Record& r) { return r.hold == "held" || r.hold == "redelivering"; }

// Measure the text before it is painted: the result is longer than what the terminal shows.
std::string paint(std::string_view colour, std::string_view text, bool on) {
  if (!on) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", colour, text);
}

// Status 0 means that no answer was recorded, so it is red like 400 and above. For example, 204
// gives "32" and 302 gives "33".
std::string_view statusColour(std::int64_t status) {
  if (status == 0 || status >= 400) return "31";
  return status < 300 ? "32" : "33";
}

std::string statusText(const history::Record& r, bool colour) {
  if (r.status == 0 && isHeld(r)) return paint("33", "held", colour);
  return paint(statusColour(r.status), r.status == 0 ? "failed" : std::to_string(r.status), colour);
}

std::string durationOf(const history::Record& r) { return elapsedText(std::chrono::milliseconds(r.durationMs)); }

// Counts code points, not bytes, so that "é" (two bytes in UTF-8) takes one column. Text that is
// already wide enough is returned as it is.
std::string padded(std::string text, std::size_t width) {
  const std::size_t n = codePointCount(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string cut(std::string text, std::size_t width) {
  if (codePointCount(text) <= width) return text;
  std::string out;
  std::size_t count = 0;
  // Stops one short of the width to leave room for the ellipsis: with width 48, a text of 49 code
  // points keeps 47 and ends in "…". Stepping by whole runes avoids splitting a multi-byte
  // character.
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
  // The bound includes text.size(), so the empty piece after a final line feed still gets its
  // round: "a\n" yields "a", the break, then an empty line, and comes out unchanged. The line
  // feeds are added outside terminalText, and a carriage return at the end of a line is dropped.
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

// Invalid UTF-8 or a control character other than line feed, carriage return and tab counts as
// binary. A single NUL or ESC byte is therefore enough to send a body to the hex dump.
bool looksBinary(std::string_view s) {
  if (!isValidUTF8(s)) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\n' && u != '\r' && u != '\t';
  });
}

// Prints 16 bytes a row: offset, hex values with an extra gap after the eighth, then the printable
// ASCII characters with dots for the rest. Missing bytes in the last row become three blanks each,
// which keeps the right-hand column aligned.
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

// Decodes one name or value of a form: "a%20b+c" becomes "a b c". A percent sign without two hex
// digits after it stays as it stands, so "100%" and "%zz" are unchanged.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so that an encoded separator stays inside its value:
// "a=1&b=x%26y" gives "a = 1" and "b = x&y". Only the first "=" splits a pair, a name without one
// gets an empty value, and empty pairs are skipped. Escaping comes after decoding because decoding
// can produce control characters.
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

// Every value of a name the answer repeated, on a line of its own.
template <class Headers>
std::string headerLines(const Headers& headers, bool reveal) {
  std::string out;
  for (const auto& [k, v] : reveal ? headers : history::redactHeaders(headers)) {
    out += fmt::format("{}: {}\n", terminalText(k), terminalText(v));
  }
  return out;
}

template <class Headers>
std::string contentTypeOf(const Headers& h) {
  // The first match counts, whatever the case of its name. The value is lowercased because
  // renderBody searches it for a lowercase form type.
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Content-Type")) return asciiLower(v);
  }
  return "";
}

// The list's short form of the signature check.
std::string_view signatureShort(const history::SignatureCheck& s) {
  // Each result has at most five characters, the width of the SIG column. An empty verdict, like
  // an unknown one, ends up as "-".
  if (s.verdict == "verified") return "ok";
  if (s.verdict == "mismatch") return "bad";
  if (s.verdict == "stale") return "stale";
  if (s.verdict == "missing") return "none";
  if (s.verdict == "malformed") return "malf";
  if (s.verdict == "not_checked") return "unset";
  return "-";
}

}  // namespace

std::string notRecordedLine(std::int64_t n) {
  if (n <= 0) return "";
  return fmt::format("{} {} not recorded (the history could not keep {})\n", n, n == 1 ? "delivery was" : "deliveries were",
                     n == 1 ? "it" : "them");
}

// Falls back from the name to the ID, then to "-". The text is escaped before it is cut, so the
// limit applies to what is really shown.
std::string endpointText(const history::Record& r) {
  const std::string& name = r.endpointName.empty() ? r.endpointID : r.endpointName;
  return name.empty() ? "-" : cut(terminalText(name), endpointColumnLimit);
}

std::string renderHistoryList(const std::vector<history::Record>& rows, bool colour) {
  if (rows.empty()) return "No deliveries in the history.\n";
  // Every cell is made terminal-safe and cut before the widths are taken,
  // so a method or path from outside (escaped line breaks and all) stays
  // in its own column.
  struct Cells {
    std::string id, endpoint, method, path, status, duration, target;
  };
  std::vector<Cells> cells;
  // The starting widths are the lengths of the headings, so a column never gets narrower than its
  // title.
  std::size_t endpointWidth = 8, methodWidth = 6, pathWidth = 4, statusWidth = 6, durationWidth = 8;
  for (const auto& r : rows) {
    Cells c;
    c.id = terminalText(r.deliveryID.size() > 8 ? r.deliveryID.substr(0, 8) : r.deliveryID);
    c.endpoint = endpointText(r);
    c.method = cut(terminalText(r.method), methodColumnLimit);
    c.path = cut(terminalText(redactQuery(r.path)), pathColumnLimit);
    c.status = r.status != 0 ? std::to_string(r.status) : isHeld(r) ? "held" : "failed";
    c.duration = durationOf(r);
    c.target = terminalText(r.target);
    // These notes can make the target as long as they like: it is the last column, so nothing
    // after it shifts.
    if (r.origin == history::Origin::replay) c.target += fmt::format(" (replay of {})", r.replayOf);
    if (r.origin == history::Origin::sent) c.target += " (sent locally)";
    if (r.redeliveryOf != 0) c.target += fmt::format(" (redelivery of {})", r.redeliveryOf);
    if (r.hold == "redelivered") c.target += " (redelivered)";
    if (r.hold == "given_up") c.target += " (given up)";
    endpointWidth = std::max(endpointWidth, codePointCount(c.endpoint));
    methodWidth = std::max(methodWidth, codePointCount(c.method));
    pathWidth = std::max(pathWidth, codePointCount(c.path));
    durationWidth = std::max(durationWidth, c.duration.size());
    cells.push_back(std::move(c));
  }
  // Takes the width from the first record, which relies on the rows coming newest first with the
  // highest number at the top. A longer number further down would push its own line to the right.
  const std::size_t rowWidth = std::max<std::size_t>(3, std::to_string(rows.front().row).size());
  std::string out = fmt::format("{:>{}}  {:<8}  {:<23}  {}  {}  {}  {:<6}  {:<5}  {:>{}}  {}\n", "ROW", rowWidth, "ID",
                                "TIME", padded("ENDPOINT", endpointWidth), padded("METHOD", methodWidth),
                                padded("PATH", pathWidth), "STATUS", "SIG", "DURATION", durationWidth, "TARGET");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const Cells& c = cells[i];
    // The blanks are counted from the unpainted text: "200" gets three to fill six columns. The
    // min() keeps the unsigned subtraction from wrapping if a status were ever longer than the
    // column.
    const std::string status = paint(isHeld(r) && r.status == 0 ? "33" : statusColour(r.status), c.status, colour) +
                               std::string(statusWidth - std::min(statusWidth, c.status.size()), ' ');
    out += fmt::format("{:>{}}  {}  {:<23}  {}  {}  {}  {}  {:<5}  {:>{}}  {}\n", r.row, rowWidth, padded(c.id, 8),
                       history::localTimeText(r.receivedAtMs), padded(c.endpoint, endpointWidth),
                       padded(c.method, methodWidth), padded(c.path, pathWidth), status, signatureShort(r.signature),
                       c.duration, durationWidth, c.target);
  }
  return out;
}

// The order of the tests matters: binary data is caught before any attempt to read it as a form or
// JSON. JSON is recognised by parsing, not by the content type, and only objects and arrays are
// reformatted; a bare 42 or a text that does not parse is shown as it came.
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
    // The text can be empty even though the body is not: a body of a lone carriage return loses it
    // in safeLines. The emptiness test must therefore come before back().
    if (out.empty() || out.back() != '\n') out += '\n';
  }
  if (body.truncated) {
    out += fmt::format("[truncated: {} of {} bytes stored]\n", body.bytes.size(), body.size);
  }
  return out;
}

// Builds the view from top to bottom: facts about the delivery, signature, request, answer. Lines
// for optional facts are left out when their field is empty or does not apply.
std::string renderHistoryDetail(const history::Record& r, bool reveal, bool colour) {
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
  if (r.origin == history::Origin::sent) out += "Sent locally by 'zendrova send'\n";
  out += fmt::format("Duration  {}\n", durationOf(r));
  if (!r.signature.verdict.empty()) {
    out += fmt::format("\n--- signature\n{} ({}): {}\n", r.signature.verdict, terminalText(r.signature.scheme),
                       terminalText(r.signature.message));
    if (r.signature.verdict != "verified") out += fmt::format("'zendrova verify {}' explains it\n", r.row);
  }

  const std::string url = history::requestURLOf(r);
  out += fmt::format("\n--- request\n{} {}\n", terminalText(r.method), terminalText(reveal ? url : redactQuery(url)));
  out += headerLines(r.requestHeaders, reveal);
  out += "\n" + renderBody(r.requestBody, contentTypeOf(r.requestHeaders));
  if (!r.notSendable.empty()) {
    out += fmt::format("[cannot be sent as recorded: {}]\n", terminalText(r.notSendable));
  }

  out += "\n--- answer\n";
  // Without an answer there are no response headers or body to show, so the recorded error ends
  // the view.
  if (r.status == 0) {
    out += fmt::format("{}: {}\n", paint("31", "no answer", colour), terminalText(r.error));
    return out;
  }
  out += fmt::format("{}\n", statusText(r, colour));
  out += headerLines(r.responseHeaders, reveal);
  out += "\n" + renderBody(r.responseBody, contentTypeOf(r.responseHeaders));
  return out;
}

// Reads digits followed by one unit letter and returns milliseconds: "90s" gives 90,000 and "1d"
// gives 86,400,000. Signs, blanks and fractions are refused, and so is a text of fewer than two
// characters, which cannot hold both parts.
Result<std::int64_t> parseSince(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid --since {}: use a number and a unit, as in 90s, 10m, 2h or 1d", goQuote(text))); };
  if (text.size() < 2) return invalid();
  std::int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    // The test comes before the multiplication, so n can reach at most 10,000,000,009. Even as
    // days that is about 8.6e17 milliseconds, well within 64 bits.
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
