#include "cli/replay_edit.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/headers.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace zv::cli {

namespace {

// Also drops a trailing carriage return, so files saved with CRLF line ends parse the same way as
// those with LF.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string requestAsText(const forward::ForwardRequest& req) {
  std::string out = fmt::format("{} {} HTTP/1.1\n", req.method, req.path);
  for (const auto& [k, v] : req.headers) out += fmt::format("{}: {}\n", k, v);
  return out + "\n" + req.body;
}

Result<EditedRequest> parseRequestText(std::string_view text) {
  EditedRequest r;
  std::size_t end = text.find('\n');
  std::string_view first = trimmed(text.substr(0, end));
  std::size_t sp = first.find(' ');
  if (first.empty() || sp == std::string_view::npos) return fail("edited request: the first line must be \"METHOD PATH\"");
  r.method = std::string(first.substr(0, sp));
  std::string_view rest = trimmed(first.substr(sp + 1));
  if (std::size_t v = rest.rfind(" HTTP/"); v != std::string_view::npos) rest = trimmed(rest.substr(0, v));
  if (rest.empty()) return fail("edited request: the first line has no path");
  if (!isHeaderToken(r.method)) {
    return fail(fmt::format("edited request: {} on the first line is not an HTTP method", goQuote(r.method)));
  }
  if (!rest.starts_with('/') || rest.find(' ') != std::string_view::npos) {
    return fail(fmt::format("edited request: the first line must be \"METHOD /PATH\", not {}", goQuote(first)));
  }
  r.path = std::string(rest);
  std::size_t pos = end == std::string_view::npos ? text.size() : end + 1;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (trimmed(line).empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return fail(fmt::format("edited request: header line {} has no colon", goQuote(line)));
    }
    r.headers[canonicalHeaderKey(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
  }
  r.body = std::string(text.substr(std::min(pos, text.size())));
  return r;
}

std::string editorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (auto v = platform::getEnv(name); !v.empty()) return v;
  }
  return platform::osName() == "windows" ? "notepad" : "vi";
}

Result<EditedRequest> editRequest(const forward::ForwardRequest& req) {
  if (!isValidUTF8(req.body)) return fail("the body is binary and cannot be edited as text; use --body-file");
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(fmt::format("no folder for the edited request: {}", ec.message()));
  const std::string path = (dir / fmt::format("zendrova-replay-{}.http", platform::processId())).string();
  const std::string original = requestAsText(req);
  if (auto w = platform::writeFile(path, original, 0600); !w) return fail(w.error());
  const int rc = std::system(fmt::format("{} \"{}\"", editorCommand(), path).c_str());
  auto text = platform::readFile(path);
  (void)platform::removeFile(path);
  if (rc != 0) return fail(fmt::format("the editor ({}) failed; nothing was sent", editorCommand()));
  if (!text) return fail(text.error());
  auto edited = parseRequestText(*text);
  if (!edited) return edited;
  // Editors add a final line break; the body did not have one.
  if (!req.body.ends_with('\n') && edited->body.ends_with('\n')) {
    edited->body.pop_back();
    if (edited->body.ends_with('\r')) edited->body.pop_back();
  }
  return edited;
}

}  // namespace zv::cli
