/*
 * Parses the flags of the history subcommands, runs them against the local delivery store and
 * prints the outcome. For list, show, export and clear, a builder declares the flags and examples,
 * and a run function opens the store through openHistory() and renders or deletes. Bad flag values
 * are refused before the store is opened, and clear also asks its question first, so a refused or
 * declined command leaves the history untouched. The actions capture the Context by reference, so
 * it has to outlive the command tree.
 */
#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/history_store.h"
#include "cli/console/history_view.h"
#include "cli/version.h"
#include "history/export.h"
#include "history/replay.h"

namespace zv::cli {

namespace {

using cmdline::usageError;

// Callers subtract the result from nowUnixMs(), so it is an age in milliseconds: 10m gives 600000.
// A value that does not parse becomes a usage error naming the flag and quoting what was typed.
// Callers test for an empty value themselves and then skip this call, which is how an absent flag
// means no time bound.
Result<std::int64_t> durationFlag(const cmdline::Command& c, std::string_view name) {
  auto back = parseSince(c.getString(name));
  if (!back) {
    return usageError(fmt::format("invalid --{} {}: use a number and a unit, as in 90s, 10m, 2h or 1d", name,
                                  goQuote(c.getString(name))));
  }
  return *back;
}

Result<void> runHistoryList(Context& ctx, const cmdline::Command& c) {
  history::Filter f;
  f.limit = c.getInt("limit");
  // Zero is refused too: a Filter with limit 0 is how selected() asks for every row.
  if (f.limit < 1) return usageError(fmt::format("invalid -n {}: must be 1 or more", f.limit));
  // Lower-cased before the check, so 5XX is taken like 5xx; the error quotes the text as it was
  // typed.
  f.statusClass = asciiLower(c.getString("status"));
  if (!f.statusClass.empty() && !history::validStatusClass(f.statusClass)) {
    return usageError(fmt::format("invalid --status {}: use a code (500), a class (2xx to 5xx) failed or held",
                                  goQuote(c.getString("status"))));
  }
  f.endpoint = c.getString("endpoint");
  f.method = c.getString("method");
  f.pathText = c.getString("path");
  if (!c.getString("since").empty()) {
    auto back = durationFlag(c, "since");
    if (!back) return fail(back.error());
    // An age becomes a point in time: at clock value 10000000, 1h gives 10000000 - 3600000 =
    // 6400000.
    f.sinceMs = history::nowUnixMs() - *back;
  }
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto rows = (*store)->list(f);
  if (!rows) return fail(rows.error());
  // Returns before the table and the not-recorded line are written, so standard output holds a
  // single JSON array, which is empty when no row matches.
  if (c.getBool("json")) {
    ordered_json list = ordered_json::array();
    for (const auto& r : *rows) list.push_back(history::recordJSON(r, false, false));
    return printJSON(ctx.out, list);
  }
  ctx.out.write(renderHistoryList(*rows, colourWanted(ctx)));
  // A count that cannot be read is taken as 0, since the rows are already printed and the listing
  // itself succeeded.
  ctx.out.write(notRecordedLine((*store)->notRecorded().value_or(0)));
  return {};
}

// The output forms are tried in a fixed order: --raw wins over --json, and --json over the
// readable view. --reveal has no effect on --raw, which prints only the body and no headers.
Result<void> runHistoryShow(Context& ctx, const cmdline::Command& c, const std::string& id) {
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto r = (*store)->resolve(id);
  if (!r) return fail(r.error());
  if (c.getBool("raw")) {
    // The request body's bytes, exactly as stored.
    ctx.out.write(r->requestBody.bytes);
    return {};
  }
  const bool reveal = c.getBool("reveal");
  if (c.getBool("json")) return printJSON(ctx.out, history::recordJSON(*r, true, reveal));
  ctx.out.write(renderHistoryDetail(*r, reveal, colourWanted(ctx)));
  return {};
}

// Collects the records to export. Without IDs it walks the whole list backwards, as list() returns
// the newest first. With IDs it keeps the order given and does not remove duplicates, so "12 12"
// exports row 12 twice. The first ID that does not resolve ends the call with its error, before
// the caller has written anything.
Result<std::vector<history::Record>> selected(const history::Store& store, const std::vector<std::string>& ids) {
  std::vector<history::Record> out;
  if (ids.empty()) {
    auto rows = store.list(history::Filter{.limit = 0});
    if (!rows) return fail(rows.error());
    // Oldest first, as they happened.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      // list() supplies the row numbers and get() the record that is exported. A row that get() no
      // longer finds, for example one deleted since list() ran, is skipped and does not fail the
      // export.
      auto full = store.get(it->row);
      if (!full) return fail(full.error());
      if (*full) out.push_back(std::move(**full));
    }
    return out;
  }
  for (const auto& id : ids) {
    auto r = store.resolve(id);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<void> runHistoryExport(Context& ctx, const cmdline::Command& c, const std::vector<std::string>& ids) {
  const std::string har = c.getString("har");
  const bool curl = c.getBool("curl"), jsonl = c.getBool("jsonl");
  // Counts the formats asked for, and exactly one must be chosen: --curl alone gives 1, --har
  // a.har --curl gives 2, and no format gives 0. An empty --har value counts as not given.
  const int chosen = (har.empty() ? 0 : 1) + (curl ? 1 : 0) + (jsonl ? 1 : 0);
  if (chosen != 1) return usageError("choose one of --har FILE, --curl or --jsonl");
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto records = selected(**store, ids);
  if (!records) return fail(records.error());
  const bool reveal = c.getBool("reveal");
  if (!har.empty()) {
    std::string doc = toIndentedJSON(history::harOf(*records, version, reveal)) + "\n";
    // Returns without the "Wrote" line below, which would otherwise end up inside the document a
    // reader of standard output has to parse.
    if (har == "-") {
      ctx.out.write(doc);
      return {};
    }
    // Even redacted, webhook bodies are the user's business alone: 0600
    // whatever was there before, and never written through a link someone
    // else may have put in its place.
    if (auto w = platform::replacePrivateFile(har, doc); !w) return w;
    ctx.out.write(fmt::format("Wrote {} {} to {}\n", records->size(), records->size() == 1 ? "delivery" : "deliveries", har));
    return {};
  }
  // Gathered in full and written once, after every record has been loaded, so a failed lookup
  // leaves no partial output.
  std::string out;
  for (const auto& r : *records) {
    // The line feed belongs to the JSON branch alone, because + binds tighter than ?:. The curl
    // text is added just as curlCommand() returns it.
    out += curl ? history::curlCommand(r, reveal) : toJSON(history::recordJSON(r, true, reveal)) + "\n";
  }
  ctx.out.write(out);
  return {};
}

// Only 1 takes the singular: "1 delivery", but "0 deliveries" and "2 deliveries".
std::string deliveriesText(std::int64_t n) { return fmt::format("{} {}", n, n == 1 ? "delivery" : "deliveries"); }

// Deletes in three steps: build the filter, get consent, then open the store and clear it. The
// order matters, because the question has to describe the same filter that clear() receives, and
// nothing may be deleted before the answer.
Result<void> runHistoryClear(Context& ctx, const cmdline::Command& c) {
  history::ClearFilter f;
  f.endpoint = c.getString("endpoint");
  if (!c.getString("before").empty()) {
    auto back = durationFlag(c, "before");
    if (!back) return fail(back.error());
    // The cutoff is fixed before the question is asked, so time spent answering does not make more
    // deliveries old enough to be deleted.
    f.beforeMs = history::nowUnixMs() - *back;
  }
  // Only chooses the wording of the question; what is deleted depends on the filter itself.
  const bool partial = f.beforeMs > 0 || !f.endpoint.empty();
  if (!c.getBool("yes")) {
    // With no one there to answer, a script gets an error at once and has to state its consent
    // with --yes.
    if (!ctx.inputIsTerminal()) return usageError("not deleting without a question: give --yes to confirm");
    std::string what = partial ? "the deliveries" : "every delivery";
    if (!c.getString("before").empty()) what += " older than " + c.getString("before");
    // The endpoint is free text from the command line, so it is shown in its terminal-safe form,
    // while the filter keeps the original.
    if (!f.endpoint.empty()) what += " of endpoint " + terminalText(f.endpoint);
    ctx.err.write(fmt::format("Delete {} from the history? [y/N] ", what));
    auto answer = ctx.readLine();
    // Consent is y or yes in either case. End of input, an empty line or any other answer means
    // no, and declining is a success, not an error.
    if (!answer || (asciiLower(*answer) != "y" && asciiLower(*answer) != "yes")) {
      ctx.err.write("Nothing deleted.\n");
      return {};
    }
  }
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto n = (*store)->clear(f);
  if (!n) return fail(n.error());
  ctx.out.write(fmt::format("Deleted {} from the history.\n", deliveriesText(*n)));
  return {};
}

std::unique_ptr<cmdline::Command> historyListCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("list", "List recorded deliveries, newest first");
  cmd->setExamples(
      "  # The last 20 deliveries\n"
      "  zendrova history list\n"
      "\n"
      "  # Failures and server errors of one endpoint in the last hour\n"
      "  zendrova history list --endpoint github --status 5xx --since 1h\n"
      "  zendrova history list --status failed -n 50\n"
      "\n"
      "  # One status code and method\n"
      "  zendrova history list --status 404 --method POST\n");
  cmd->addIntFlag("limit", 'n', 20, "Number of deliveries to show");
  cmd->addStringFlag("status", 0, "", "Only this status: a code (500), a class (2xx, 3xx, 4xx, 5xx), failed, or held (kept while the local server was down)");
  cmd->addStringFlag("endpoint", 0, "", "Only this endpoint: its name or slug, or the start of its ID (case ignored)");
  cmd->addStringFlag("method", 'X', "", "Only this method (GET, POST, ...; case ignored)");
  cmd->addStringFlag("path", 0, "", "Only paths containing this text");
  cmd->addStringFlag("since", 0, "", "Only deliveries this recent (90s, 10m, 2h, 1d)");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) { return runHistoryList(ctx, c); });
  return cmd;
}

// Refuses both a missing ID and a second one, so that "show 12 13" does not silently show row 12
// only. The text itself is not checked here: whether it names a delivery is for resolve() to say.
Result<std::string> oneID(const std::vector<std::string>& args, std::string_view command) {
  if (args.size() != 1) {
    return usageError(fmt::format("'zendrova {}' takes one ID: a row number or a delivery or event ID prefix", command));
  }
  return args.front();
}

std::unique_ptr<cmdline::Command> historyShowCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("show", "Show a recorded delivery: request and answer");
  cmd->setArgsUsage("ID");
  cmd->setExamples(
      "  # By row number, or at least 8 characters of a delivery or event ID\n"
      "  zendrova history show 12\n"
      "  zendrova history show evt_01hq3k2m\n"
      "\n"
      "  # The request body's bytes, for another tool\n"
      "  zendrova history show 12 --raw | jq .\n");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("raw", 0, false, "Print the request body's bytes unchanged");
  cmd->addBoolFlag("reveal", 0, false, "Show secret header values");
  // The return type is spelled out because the two return statements give different types, a
  // failure and a Result<void>, from which the lambda could not deduce one.
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    auto id = oneID(args, "history show");
    if (!id) return fail(id.error());
    return runHistoryShow(ctx, c, *id);
  });
  return cmd;
}

std::unique_ptr<cmdline::Command> historyExportCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("export", "Export recorded deliveries (all when no ID is given)");
  cmd->setArgsUsage("[ID...]");
  cmd->setExamples(
      "  # Every delivery as a HAR file (0600), or on standard output\n"
      "  zendrova history export --har hooks.har\n"
      "  zendrova history export --har - 12 13 | jq .log.entries[0].request\n"
      "\n"
      "  # A curl command to send row 12 again from a shell\n"
      "  zendrova history export --curl 12\n"
      "\n"
      "  # One JSON object per line, secrets included\n"
      "  zendrova history export --jsonl --reveal > all.jsonl\n");
  cmd->addStringFlag("har", 0, "", "Write a HAR 1.2 file (\"-\": standard output)");
  cmd->addBoolFlag("curl", 0, false, "Print one curl command per delivery");
  cmd->addBoolFlag("jsonl", 0, false, "Print one JSON object per delivery and line");
  cmd->addBoolFlag("reveal", 0, false, "Keep secret header values");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) { return runHistoryExport(ctx, c, args); });
  return cmd;
}

// The --yes flag carries the consent that runHistoryClear() otherwise asks for. --before and
// --endpoint can be combined, and both then go into the same filter and into the question.
std::unique_ptr<cmdline::Command> historyClearCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("clear", "Delete recorded deliveries (asks first)");
  cmd->setExamples(
      "  # Everything, after a question\n"
      "  zendrova history clear\n"
      "\n"
      "  # Deliveries older than a day, without a question (scripts)\n"
      "  zendrova history clear --before 1d --yes\n"
      "\n"
      "  # One endpoint's deliveries\n"
      "  zendrova history clear --endpoint github\n");
  cmd->addBoolFlag("yes", 'y', false, "Delete without asking (needed when not on a terminal)");
  cmd->addStringFlag("before", 0, "", "Only deliveries older than this (90s, 10m, 2h, 1d)");
  cmd->addStringFlag("endpoint", 0, "", "Only this endpoint: its name or slug, or the start of its ID (case ignored)");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) { return runHistoryClear(ctx, c); });
  return cmd;
}

}  // namespace

// Unlike endpoints, the group sets no action of its own, so there is no default subcommand here.
// release and drop are built elsewhere, but belong to the same group since they work on the same
// history.
std::unique_ptr<cmdline::Command> historyCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "history", "See the deliveries recorded on this machine",
      "List, show, export or clear the local history of deliveries that 'zendrova listen' forwarded; release or drop "
      "the deliveries it holds for a local server that is down.");
  cmd->setPlainErrors();
  cmd->setExamples(
      "  zendrova history list --status 5xx\n"
      "  zendrova history show 12\n"
      "  zendrova history export --har hooks.har\n"
      "  zendrova history clear --before 7d --yes\n"
      "  zendrova history list --status held\n");
  cmd->addCommand(historyListCmd(ctx));
  cmd->addCommand(historyShowCmd(ctx));
  cmd->addCommand(historyExportCmd(ctx));
  cmd->addCommand(historyClearCmd(ctx));
  cmd->addCommand(historyReleaseCmd(ctx));
  cmd->addCommand(historyDropCmd(ctx));
  return cmd;
}

}  // namespace zv::cli
