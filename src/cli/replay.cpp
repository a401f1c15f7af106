#include <cstdlib>

#include <fmt/format.h>

#include "base/elapsed_text.h"
#include "base/headers.h"
#include "base/http_status.h"
#include "base/platform/platform.h"
#include "base/secret_names.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/history_store.h"
#include "cli/console/history_view.h"
#include "cli/listen_options.h"
#include "cli/replay_edit.h"
#include "cli/replay_resign.h"
#include "forward/forwarder.h"
#include "forward/target_url.h"
#include "forward/trusted_cas.h"
#include "history/export.h"
#include "history/redact.h"
#include "history/replay.h"

namespace zv::cli {

namespace {

template <class Headers>
std::string contentTypeOf(const Headers& h) {
  for (const auto& [k, v] : h) {
    if (asciiLower(k) == "content-type") return asciiLower(v);
  }
  return "";
}

using cmdline::usageError;

// --to as the rules file takes a target: a bare host:port means http.
Result<std::string> targetFlag(const std::string& to) {
  const std::string url = to.find("://") != std::string::npos ? to : "http://" + to;
  auto checked = forward::checkTargetURL(url);
  if (!checked) return usageError(fmt::format("invalid --to {}: {}", goQuote(to), checked.error().message()));
  return *checked;
}

Result<history::ReplayChanges> changesFromFlags(const cmdline::Command& c) {
  history::ReplayChanges changes;
  if (c.flagChanged("to")) {
    auto to = targetFlag(c.getString("to"));
    if (!to) return fail(to.error());
    changes.target = std::move(*to);
  }
  if (c.flagChanged("method")) {
    const std::string& method = c.getString("method");
    if (!isHeaderToken(method)) return usageError(fmt::format("invalid -X {}: not an HTTP method", goQuote(method)));
    changes.method = method;
  }
  if (c.flagChanged("path")) {
    const std::string& path = c.getString("path");
    if (!path.starts_with('/')) return usageError(fmt::format("invalid --path {}: it must begin with \"/\"", goQuote(path)));
    if (path.find_first_of(std::string_view(" \r\n\t\0\x1b\x7f", 7)) != std::string::npos) {
      return usageError(fmt::format("invalid --path {}: blanks and control characters are not allowed", goQuote(path)));
    }
    changes.path = path;
  }
  auto headers = parseHeaderFlags(c.getStringArray("header"));
  if (!headers) return usageError(headers.error().message());
  changes.headers = std::move(*headers);
  if (const auto& file = c.getString("body-file"); !file.empty()) {
    auto body = platform::readFile(file);
    if (!body) return failWrap("--body-file", body.error());
    changes.body = std::move(*body);
  }
  return changes;
}

std::string shownURL(const history::Record& r, bool reveal) {
  const std::string url = history::requestURLOf(r);
  return terminalText(reveal ? url : redactQuery(url));
}

// "POST http://127.0.0.1:3001/x -> 200 OK (3 ms)": where it went and what came back.
std::string outcomeLine(const history::Record& r, bool reveal, bool colour) {
  std::string answer = std::to_string(r.status);
  if (auto phrase = reasonPhrase(static_cast<int>(r.status)); !phrase.empty()) answer += " " + std::string(phrase);
  if (colour) {
    std::string_view code = r.status >= 400 ? "31" : r.status < 300 ? "32" : "33";
    answer = fmt::format("\x1b[{}m{}\x1b[0m", code, answer);
  }
  return fmt::format("{} {} -> {} ({})\n", terminalText(r.method), shownURL(r, reveal), answer,
                     elapsedText(std::chrono::milliseconds(r.durationMs)));
}

std::string answerText(const history::Record& r, bool reveal, bool colour) {
  std::string out = fmt::format("Replayed row {} as row {}\n", r.replayOf, r.row);
  out += outcomeLine(r, reveal, colour);
  for (const auto& [k, v] : reveal ? r.responseHeaders : history::redactHeaders(r.responseHeaders)) {
    out += fmt::format("{}: {}\n", terminalText(k), terminalText(v));
  }
  return out + "\n" + renderBody(r.responseBody, contentTypeOf(r.responseHeaders));
}

Result<void> runReplay(Context& ctx, const cmdline::Command& c, const std::string& id,
                       history::ReplayChanges changes) {
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto original = (*store)->resolve(id);
  if (!original) return fail(original.error());
  const std::int64_t row = original->row;
  if (original->requestBody.truncated && !changes.body && !c.getBool("force")) {
    return fail(fmt::format("row {}'s body was stored cut ({} of {} bytes); nothing was sent: give the whole body "
                            "with --body-file FILE, or --force to send the cut one",
                            row, original->requestBody.bytes.size(), original->requestBody.size));
  }
  // Such a row lost what could not be sent (a header with a line break, a
  // method that is no token): sending it would test something else than
  // what arrived. An edit of the request is the way to send it anyway.
  if (!original->notSendable.empty() && !c.getBool("edit")) {
    return fail(fmt::format("row {} cannot be sent as recorded: {}; nothing was sent (use --edit to change it)", row,
                            terminalText(original->notSendable)));
  }
  if (c.getBool("edit")) {
    auto edited = editRequest(history::replayRequest(*original, changes));
    if (!edited) return fail(edited.error());
    changes.method = edited->method;
    changes.path = edited->path;
    changes.body = edited->body;
    // The edited headers are the whole set: drop the recorded ones not kept.
    history::Record base = *original;
    base.requestHeaders = {edited->headers.begin(), edited->headers.end()};
    original = std::move(base);
    changes.headers.clear();
  }
  if (auto why = history::unsendableReason(history::replayRequest(*original, changes)); !why.empty()) {
    return fail(fmt::format("row {} cannot be sent: {}; nothing was sent", row, why));
  }
  if (auto signing = resignReplay(ctx, !c.getBool("no-resign"), *original, changes); !signing) return signing;

  forward::LocalForwarder::Options options;
  options.insecureTLS = c.getBool("insecure");
  if (const auto& caFile = c.getString("ca-file"); !caFile.empty()) {
    auto cas = forward::TrustedCAs::fromFile(caFile);
    if (!cas) return fail(cas.error());
    options.extraCAs = std::move(*cas);
  }
  history::Record result;
  {
    forward::LocalForwarder forwarder(options);
    result = history::replay(forwarder, *original, changes);
  }
  auto added = (*store)->add(result);
  if (!added) ctx.err.write(fmt::format("warning: the replay was not recorded: {}\n", added.error().message()));
  result.row = added.value_or(0);

  const bool reveal = c.getBool("reveal");
  if (c.getBool("json")) {
    if (auto p = printJSON(ctx.out, history::recordJSON(result, true, reveal)); !p) return p;
  } else if (result.status != 0) {
    ctx.out.write(answerText(result, reveal, colourWanted(ctx)));
  }
  if (result.status == 0) {
    return fail(fmt::format("replay failed: {} {}: {}", terminalText(result.method), shownURL(result, reveal),
                            terminalText(result.error)));
  }
  if (result.status >= 400) return fail(fmt::format("replay answered with status {}", result.status));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> replayCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "replay", "Send a recorded delivery to the local server again",
      "Send a delivery from the local history again, through the same forwarding as 'zendrova listen', to its\n"
      "recorded target or --to. The relay is not told. An event ID means the relay's delivery, not a replay\n"
      "of it. A body stored cut (above 1 MiB) is not sent unless --body-file or --force says what to send.\n"
      "Exits 0 for a 2xx or 3xx answer, 1 otherwise.");
  cmd->setArgsUsage("ID");
  cmd->setPlainErrors();
  cmd->setExamples(
      "  # Row 12 again, to its recorded target\n"
      "  zendrova replay 12\n"
      "\n"
      "  # To another server, with a changed method, path and header\n"
      "  zendrova replay evt_01hq3k2m --to localhost:3001 -X PUT --path /v2/hooks -H \"X-Debug: 1\"\n"
      "\n"
      "  # With a body from a file, or after editing the request\n"
      "  zendrova replay 12 --body-file fixed.json\n"
      "  zendrova replay 12 --edit\n");
  cmd->addStringFlag("to", 0, "", "Base URL (or host:port) to send to instead of the recorded target");
  cmd->addStringFlag("method", 'X', "", "Method instead of the recorded one");
  cmd->addStringFlag("path", 0, "", "Path instead of the recorded one");
  cmd->addStringArrayFlag("header", 'H', "Header to add or replace, \"Name: value\" (repeatable)");
  cmd->addStringFlag("body-file", 0, "", "File whose bytes replace the recorded body");
  cmd->addBoolFlag("edit", 0, false, "Edit the request in $VISUAL or $EDITOR before sending it");
  cmd->addBoolFlag("force", 0, false, "Send a body that was stored cut as it is");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("reveal", 0, false, "Show secret header values");
  cmd->addStringFlag("ca-file", 0, "", "PEM file of a CA to trust for an HTTPS target");
  cmd->addBoolFlag("insecure", 0, false, "Do not verify the TLS certificate of an HTTPS target");
  cmd->addBoolFlag("no-resign", 0, false,
                   "Send the recorded signature headers as they are instead of signing again with the endpoint's secret");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (args.size() != 1) return usageError("'zendrova replay' takes one ID: a row number or a delivery or event ID prefix");
    auto changes = changesFromFlags(c);
    if (!changes) return fail(changes.error());
    return runReplay(ctx, c, args.front(), std::move(*changes));
  });
  return cmd;
}

}  // namespace zv::cli
