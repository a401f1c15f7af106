#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/time.h"
#include "cli/console/account.h"
#include "cli/commands.h"
#include "cli/interrupts.h"
#include "cli/console/tabwriter.h"
#include "cli/ticker.h"
#include "base/query_form.h"

namespace zv::cli {

namespace {

constexpr auto pollPeriod = std::chrono::seconds(2);
constexpr std::int64_t firstFollowCount = 10;
constexpr std::int64_t laterFollowCount = 20;

// The filter is query-escaped, so that it always arrives as the one
// `endpoint` value it is.
std::string eventsPath(const std::string& endpoint, std::int64_t count) {
  std::string path = fmt::format("/v1/events?per_page={}", count);
  if (!endpoint.empty()) path += "&" + encodeQuery({{"endpoint", {endpoint}}});
  return path;
}

// The answer's event list; no list when the answer has none.
Result<std::optional<std::vector<eventEntry>>> getEvents(api::APIClient& client, const std::string& endpoint,
                                                         std::int64_t count) {
  return getDataList<eventEntry>(client, eventsPath(endpoint, count), "eventEntry", readEvent);
}

// Folds a missing list into an empty one, so that the follow loop has just two cases: an error or
// a vector it can walk.
Result<std::vector<eventEntry>> fetchEvents(api::APIClient& client, const std::string& endpoint,
                                            std::int64_t count) {
  auto events = getEvents(client, endpoint, count);
  if (!events) return fail(events.error());
  return events->value_or(std::vector<eventEntry>{});
}

// Oldest first (the batch is newest first), each line written whole.
// The follow lines are coloured whatever the output, unless NO_COLOR says no.
void printEvents(OutputStream& out, const std::vector<eventEntry>& events, bool json, bool colour) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const eventEntry& e = *it;
    if (json) {
      out.write(toJSON(eventJSON(e)) + "\n");
    } else if (colour) {
      out.write(fmt::format("{} {}{}\x1b[0m {} {}\n", terminalText(formatTimestamp(e.CreatedAt)),
                            statusColorCode(e.Status), terminalText(e.Status), terminalText(truncateID(e.ID)),
                            terminalText(e.SourceIP)));
    } else {
      out.write(fmt::format("{} {} {} {}\n", terminalText(formatTimestamp(e.CreatedAt)), terminalText(e.Status),
                            terminalText(truncateID(e.ID)), terminalText(e.SourceIP)));
    }
  }
}

Result<void> runLogsList(Context& ctx, api::APIClient& client, const std::string& endpoint, std::int64_t limit,
                         bool json) {
  auto events = getEvents(client, endpoint, limit);
  if (!events) return fail(events.error());
  // JSON output comes before the empty check, so a script gets JSON and not the "No events found."
  // sentence when there is nothing to list.
  if (json) return printJSON(ctx.out, listJSON(*events, eventJSON));
  if (!*events || (*events)->empty()) {
    ctx.out.write("No events found.\n");
    return {};
  }
  TabWriter table = accountTableWriter();
  table.write("ID\tSTATUS\tENDPOINT\tSOURCE IP\tCREATED\n");
  for (const auto& e : **events) {
    table.writeRow(
        {truncateID(e.ID), e.Status, truncateID(e.EndpointID), e.SourceIP, formatTimestamp(e.CreatedAt)});
  }
  ctx.out.write(table.flush());
  return {};
}

// Polls until the process is interrupted; only a failed first fetch ends it.
Result<void> runLogsFollow(Context& ctx, api::APIClient& client, const std::string& endpoint, bool json) {
  auto stopSignal = ctx.watchStopSignals();
  ExitOnStop exitOnStop(*stopSignal);
  ctx.out.write("Following events (Ctrl+C to stop)...\n\n");
  Ticker ticker(pollPeriod);

  auto first = fetchEvents(client, endpoint, firstFollowCount);
  if (!first) return fail(first.error());
  std::string newestID;
  if (!first->empty()) {
    newestID = first->front().ID;
    printEvents(ctx.out, *first, json, !noColour(ctx));
  }

  for (;;) {
    ticker.wait();
    auto batch = fetchEvents(client, endpoint, laterFollowCount);
    if (!batch) {
      // The error may quote the server's answer.
      ctx.err.write(fmt::format("Error fetching events: {}\n", terminalText(batch.error().message())));
      continue;
    }
    std::vector<eventEntry> fresh;
    for (auto& e : *batch) {
      if (e.ID == newestID) break;
      fresh.push_back(std::move(e));
    }
    if (!fresh.empty()) {
      newestID = fresh.front().ID;
      printEvents(ctx.out, fresh, json, !noColour(ctx));
    }
  }
}

// The limit applies to the single listing; following uses its own two counts.
Result<void> runLogs(Context& ctx, bool follow, const std::string& endpoint, std::int64_t limit, bool json) {
  auto client = ctx.newAPIClient(nullptr);
  if (!client) return fail(client.error());
  if (follow) return runLogsFollow(ctx, *client, endpoint, json);
  return runLogsList(ctx, *client, endpoint, limit, json);
}

}  // namespace

// Returns the escape sequence that starts the colour, without a reset, so the caller must write
// the reset after the text. A status not listed here stays uncoloured.
std::string statusColorCode(const std::string& status) {
  if (status == "delivered") return "\x1b[32m";
  if (status == "failed") return "\x1b[31m";
  if (status == "received" || status == "processing") return "\x1b[36m";
  if (status == "duplicate" || status == "rate_limited") return "\x1b[33m";
  return "";
}

// Text that does not parse as RFC 3339 comes back unchanged, so callers writing to a terminal must
// still treat the result as server text.
std::string formatTimestamp(const std::string& text) {
  auto t = parseRFC3339(text);
  return t ? localClockText(*t) : text;
}

std::unique_ptr<cmdline::Command> logsCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "logs", "View recent webhook events",
      "Fetch and display recent webhook events from the server. Use --follow to tail events in real time.");
  cmd->addBoolFlag("follow", 'f', false, "Follow (live tail) mode");
  cmd->addStringFlag("endpoint", 'e', "", "Filter by endpoint slug or ID");
  cmd->addIntFlag("limit", 'n', 20, "Number of events to fetch");
  cmd->addBoolFlag("json", 0, false, "Output in JSON format");
  cmd->setAction([&ctx](cmdline::Command& self, const std::vector<std::string>&) {
    return runLogs(ctx, self.getBool("follow"), self.getString("endpoint"), self.getInt("limit"), self.getBool("json"));
  });
  return cmd;
}

}  // namespace zv::cli
