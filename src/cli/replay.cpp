#include <cstdlib>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/history_store.h"
#include "cli/console/history_view.h"
#include "cli/listen_options.h"
#include "cli/replay_edit.h"
#include "forward/forwarder.h"
#include "forward/trusted_cas.h"
#include "history/export.h"
#include "history/redact.h"
#include "history/replay.h"

namespace zv::cli {

namespace {

std::string contentTypeOf(const std::map<std::string, std::string>& h) {
  for (const auto& [k, v] : h) {
    if (asciiLower(k) == "content-type") return asciiLower(v);
  }
  return "";
}

std::string signatureHeader(const history::Record& r) {
  for (const auto& [k, v] : r.requestHeaders) {
    if (history::isSecretHeader(k) && asciiLower(k).find("sig") != std::string::npos) return k;
  }
  for (const auto& [k, v] : r.requestHeaders) {
    if (history::isSecretHeader(k)) return k;
  }
  return "";
}

Result<history::ReplayChanges> changesFromFlags(const cmdline::Command& c) {
  history::ReplayChanges changes;
  if (c.flagChanged("to")) changes.target = c.getString("to");
  if (c.flagChanged("method")) changes.method = c.getString("method");
  if (c.flagChanged("path")) changes.path = c.getString("path");
  auto headers = parseHeaderFlags(c.getStringArray("header"));
  if (!headers) return fail(headers.error());
  changes.headers = std::move(*headers);
  if (const auto& file = c.getString("body-file"); !file.empty()) {
    auto body = platform::readFile(file);
    if (!body) return failWrap("--body-file", body.error());
    changes.body = std::move(*body);
  }
  return changes;
}

std::string answerText(const history::Record& r, bool reveal) {
  std::string out = fmt::format("Replayed row {} as row {}\n", r.replayOf, r.row);
  if (r.status == 0) return out + fmt::format("no answer: {}\n", r.error);
  std::string_view colour = r.status >= 400 ? "31" : r.status < 300 ? "32" : "33";
  out += fmt::format("\x1b[{}m{}\x1b[0m ({})\n", colour, r.status,
                     formatDuration(std::chrono::milliseconds(r.durationMs)));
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
  if (c.getBool("edit")) {
    auto edited = editRequest(history::replayRequest(*original, changes));
    if (!edited) return fail(edited.error());
    changes.method = edited->method;
    changes.path = edited->path;
    changes.body = edited->body;
    // The edited headers are the whole set: drop the recorded ones not kept.
    history::Record base = *original;
    base.requestHeaders = edited->headers;
    original = std::move(base);
    changes.headers.clear();
  }
  if (history::signatureMayBeStale(*original, history::nowUnixMs())) {
    ctx.err.write(fmt::format("warning: the original delivery is {} minutes old and carries {}; the receiver may reject "
                         "its timestamp\n",
                         (history::nowUnixMs() - original->receivedAtMs) / 60000, signatureHeader(*original)));
  }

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
  auto row = (*store)->add(result);
  if (!row) ctx.err.write(fmt::format("warning: the replay was not recorded: {}\n", row.error().message()));
  result.row = row.value_or(0);

  const bool reveal = c.getBool("reveal");
  if (c.getBool("json")) {
    if (auto p = printJSON(ctx.out, history::recordJSON(result, true, reveal)); !p) return p;
  } else {
    ctx.out.write(answerText(result, reveal));
  }
  if (result.status == 0) return fail(fmt::format("replay failed: {}", result.error));
  if (result.status >= 400) return fail(fmt::format("replay answered with status {}", result.status));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> replayCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "replay", "Send a recorded delivery to the local server again",
      "Send a delivery from the local history again, through the same forwarding as 'zendrova listen', to its "
      "recorded target or --to. The relay is not told. Exits 0 for a 2xx or 3xx answer, 1 otherwise.");
  cmd->addStringFlag("to", 0, "", "Base URL to send to instead of the recorded target");
  cmd->addStringFlag("method", 'X', "", "Method instead of the recorded one");
  cmd->addStringFlag("path", 0, "", "Path instead of the recorded one");
  cmd->addStringArrayFlag("header", 'H', "Header to add or replace, \"Name: value\" (repeatable)");
  cmd->addStringFlag("body-file", 0, "", "File whose bytes replace the recorded body");
  cmd->addBoolFlag("edit", 0, false, "Edit the request in $VISUAL or $EDITOR before sending it");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("reveal", 0, false, "Show secret header values");
  cmd->addStringFlag("ca-file", 0, "", "PEM file of a CA to trust for an HTTPS target");
  cmd->addBoolFlag("insecure", 0, false, "Do not verify the TLS certificate of an HTTPS target");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (args.size() != 1) return fail("'zendrova replay' takes one ID: a row number or a delivery or event ID prefix");
    auto changes = changesFromFlags(c);
    if (!changes) return fail(changes.error());
    // From here a failure is the replay's (an unknown ID, a 4xx answer, an
    // unreachable server), which the usage text would only bury.
    c.silenceUsage();
    return runReplay(ctx, c, args.front(), std::move(*changes));
  });
  return cmd;
}

}  // namespace zv::cli
