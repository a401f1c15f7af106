#include <fmt/format.h>

#include "base/platform/platform.h"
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

Result<void> runHistoryList(Context& ctx, const cmdline::Command& c) {
  history::Filter f;
  f.limit = c.getInt("limit");
  if (f.limit < 1) return fail(fmt::format("invalid -n {}: must be 1 or more", f.limit));
  f.statusClass = c.getString("status");
  if (!f.statusClass.empty() && !history::validStatusClass(f.statusClass)) {
    return fail(fmt::format("invalid --status {}: use 2xx, 3xx, 4xx, 5xx, failed or held", goQuote(f.statusClass)));
  }
  f.endpoint = c.getString("endpoint");
  f.pathText = c.getString("path");
  if (const auto& since = c.getString("since"); !since.empty()) {
    auto back = parseSince(since);
    if (!back) return fail(back.error());
    f.sinceMs = history::nowUnixMs() - *back;
  }
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto rows = (*store)->list(f);
  if (!rows) return fail(rows.error());
  if (c.getBool("json")) {
    ordered_json list = ordered_json::array();
    for (const auto& r : *rows) list.push_back(history::recordJSON(r, false, false));
    return printJSON(ctx.out, list);
  }
  ctx.out.write(renderHistoryList(*rows));
  return {};
}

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
  ctx.out.write(renderHistoryDetail(*r, reveal));
  return {};
}

Result<std::vector<history::Record>> selected(const history::Store& store, const std::vector<std::string>& ids) {
  std::vector<history::Record> out;
  if (ids.empty()) {
    auto rows = store.list(history::Filter{.limit = 0});
    if (!rows) return fail(rows.error());
    // Oldest first, as they happened.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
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
  const int chosen = (har.empty() ? 0 : 1) + (curl ? 1 : 0) + (jsonl ? 1 : 0);
  if (chosen != 1) return fail("choose one of --har FILE, --curl or --jsonl");
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto records = selected(**store, ids);
  if (!records) return fail(records.error());
  const bool reveal = c.getBool("reveal");
  if (!har.empty()) {
    std::string doc = toIndentedJSON(history::harOf(*records, version, reveal)) + "\n";
    // Even redacted, webhook bodies are the user's business alone.
    if (auto w = platform::writeFile(har, doc, 0600); !w) return w;
    ctx.out.write(fmt::format("Wrote {} {} to {}\n", records->size(), records->size() == 1 ? "delivery" : "deliveries", har));
    return {};
  }
  std::string out;
  for (const auto& r : *records) {
    out += curl ? history::curlCommand(r, reveal) : toJSON(history::recordJSON(r, true, reveal)) + "\n";
  }
  ctx.out.write(out);
  return {};
}

Result<void> runHistoryClear(Context& ctx) {
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto n = (*store)->count();
  if (!n) return fail(n.error());
  if (auto done = (*store)->clear(); !done) return done;
  ctx.out.write(fmt::format("Deleted {} {} from the history.\n", *n, *n == 1 ? "delivery" : "deliveries"));
  return {};
}

std::unique_ptr<cmdline::Command> historyListCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("list", "List recorded deliveries, newest first");
  cmd->addIntFlag("limit", 'n', 20, "Number of deliveries to show");
  cmd->addStringFlag("status", 0, "", "Only this status class: 2xx, 3xx, 4xx, 5xx, failed, or held (kept for a local server that is down)");
  cmd->addStringFlag("endpoint", 0, "", "Only this endpoint (name or ID)");
  cmd->addStringFlag("path", 0, "", "Only paths containing this text");
  cmd->addStringFlag("since", 0, "", "Only deliveries this recent (90s, 10m, 2h, 1d)");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>&) { return runHistoryList(ctx, c); });
  return cmd;
}

Result<std::string> oneID(const std::vector<std::string>& args, std::string_view command) {
  if (args.size() != 1) return fail(fmt::format("'zendrova {}' takes one ID: a row number or a delivery or event ID prefix", command));
  return args.front();
}

std::unique_ptr<cmdline::Command> historyShowCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("show", "Show a recorded delivery: request and answer");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("raw", 0, false, "Print the request body's bytes unchanged");
  cmd->addBoolFlag("reveal", 0, false, "Show secret header values");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    auto id = oneID(args, "history show");
    if (!id) return fail(id.error());
    return runHistoryShow(ctx, c, *id);
  });
  return cmd;
}

std::unique_ptr<cmdline::Command> historyExportCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("export", "Export recorded deliveries (all when no ID is given)");
  cmd->addStringFlag("har", 0, "", "Write a HAR 1.2 file");
  cmd->addBoolFlag("curl", 0, false, "Print one curl command per delivery");
  cmd->addBoolFlag("jsonl", 0, false, "Print one JSON object per delivery and line");
  cmd->addBoolFlag("reveal", 0, false, "Keep secret header values");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) { return runHistoryExport(ctx, c, args); });
  return cmd;
}

std::unique_ptr<cmdline::Command> historyClearCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("clear", "Delete every recorded delivery");
  cmd->setAction([&ctx](cmdline::Command&, const std::vector<std::string>&) { return runHistoryClear(ctx); });
  return cmd;
}

}  // namespace

std::unique_ptr<cmdline::Command> historyCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "history", "See the deliveries recorded on this machine",
      "List, show, export or clear the local history of deliveries that 'zendrova listen' forwarded; release or drop "
      "the deliveries it holds for a local server that is down.");
  cmd->addCommand(historyListCmd(ctx));
  cmd->addCommand(historyShowCmd(ctx));
  cmd->addCommand(historyExportCmd(ctx));
  cmd->addCommand(historyClearCmd(ctx));
  cmd->addCommand(historyReleaseCmd(ctx));
  cmd->addCommand(historyDropCmd(ctx));
  return cmd;
}

}  // namespace zv::cli
