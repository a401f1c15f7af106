// `history release` and `history drop`: deliveries kept while their local
// server was down, delivered now from this console or given up. The
// running `listen` may be trying them at the same time: each is claimed in
// the history file before it is sent, so it goes out once.

#include <chrono>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/history_store.h"
#include "forward/refused_retry.h"
#include "history/held_store.h"
#include "history/redelivery.h"
#include "history/replay.h"

namespace zv::cli {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(40);  // past the forwarder's own 30 s

// Two views of one history file: store resolves IDs and takes new rows, held tracks the state of
// the deliveries that are waiting.
struct Opened {
  std::unique_ptr<history::Store> store;
  std::unique_ptr<history::HeldStore> held;
};

Result<Opened> openBoth(Context& ctx) {
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  // Opened on the path the first store reports, so both are certain to work on the same file.
  auto held = history::HeldStore::open((*store)->path());
  if (!held) return fail(held.error());
  return Opened{std::move(*store), std::move(*held)};
}

// The held deliveries the IDs name (every one when none is given), in
// arrival order. An ID of a delivery that is not held is an error.
Result<std::vector<history::HeldDelivery>> chosen(const Opened& o, const std::vector<std::string>& ids) {
  // Also frees the claims of a `listen` that was killed while sending.
  auto all = o.held->held();
  if (!all) return fail(all.error());
  if (ids.empty()) return all;
  std::vector<history::HeldDelivery> out;
  std::set<std::int64_t> seen;
  for (const auto& id : ids) {
    auto r = o.store->resolve(id);
    if (!r) return fail(r.error());
    auto d = o.held->byDeliveryID(r->deliveryID);
    if (!d) return fail(d.error());
    // A delivery in state redelivering is accepted as well: another process has claimed it but may
    // still hand it back. Whether it can be sent now is settled later by claim().
    if (!*d || ((*d)->state != history::held_state::held && (*d)->state != history::held_state::redelivering)) {
      return fail(fmt::format("delivery {} is not held", id));
    }
    // Two IDs can name one delivery, such as its row number and its event ID prefix; it is taken
    // once.
    if (seen.insert((*d)->id).second) out.push_back(std::move(**d));
  }
  // Arrival order wins over the order typed: with "13 12", row 12 goes first if it arrived first.
  // Equal times fall back to the held ID, which keeps the order definite.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.receivedAtMs != b.receivedAtMs ? a.receivedAtMs < b.receivedAtMs : a.id < b.id;
  });
  return out;
}

// A clock set back since the arrival would give a negative age, which is shown as zero. Parts of a
// second are cut off: 90700 ms counts as 90 s.
std::string heldForText(std::int64_t receivedAtMs) {
  auto ms = std::chrono::milliseconds(std::max<std::int64_t>(0, history::nowUnixMs() - receivedAtMs));
  return formatDuration(std::chrono::floor<std::chrono::seconds>(ms));
}

// Turns the forwarder's callback into a blocking call. The callback shares ownership of the
// promise, because it may still run after the wait has timed out and this function has returned. A
// timeout is reported as an ordinary noResponse result, so the caller handles it like any other
// outcome.
forward::ForwardResult sendOnce(forward::LocalForwarder& fw, forward::ForwardRequest req) {
  auto promise = std::make_shared<std::promise<forward::ForwardResult>>();
  auto answer = promise->get_future();
  fw.submit(std::move(req), [promise](forward::ForwardResult r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(kAnswerWait) != std::future_status::ready) {
    forward::ForwardResult none;
    none.outcome = forward::ForwardResult::Outcome::noResponse;
    none.error = "no answer from the local server";
    return none;
  }
  return answer.get();
}

// Sends the chosen deliveries one at a time, each by claim, send, then either unclaim or record.
// The claim comes before the send so that a running listen cannot send the same delivery too.
Result<void> runHistoryRelease(Context& ctx, const std::vector<std::string>& ids) {
  auto o = openBoth(ctx);
  if (!o) return fail(o.error());
  // The whole list is settled before the first send, so a wrong ID among several stops the command
  // with nothing delivered.
  auto list = chosen(*o, ids);
  if (!list) return fail(list.error());
  if (list->empty()) {
    ctx.out.write("No deliveries are held.\n");
    return {};
  }
  forward::LocalForwarder fw;
  // With three deliveries held for one target and the first attempt retryable, the entry starts at
  // 1, the other two raise it to 3 without being sent, and the final error says "3 deliveries
  // still held". Other targets are still tried.
  std::map<std::string, std::size_t> down;  // target -> deliveries left held
  std::string downError;
  for (const auto& d : *list) {
    // Later ones to a server that is down stay behind the first, in order.
    if (auto it = down.find(d.target); it != down.end()) {
      ++it->second;
      continue;
    }
    auto claimed = o->held->claim(d.id);
    if (!claimed) return fail(claimed.error());
    if (!*claimed) continue;  // delivered or given up meanwhile
    auto original = o->held->originalRow(d.deliveryID);
    auto result = sendOnce(fw, history::heldRequest(d));
    // The delivery stays held only for a result worth retrying, and its claim is given back. Any
    // other result, a failure included, is final and gets recorded as a new row.
    if (forward::mayRetry(result)) {
      (void)o->held->unclaim(d.id);
      down[d.target] = 1;
      downError = result.error;
      continue;
    }
    auto row = history::recordRedelivery(*o->store, *o->held, d, result);
    if (!row) return fail(row.error());
    std::string outcome = result.outcome == forward::ForwardResult::Outcome::response
                              ? fmt::format("-> {}", result.status)
                              : "failed: " + result.error;
    ctx.out.write(fmt::format("Delivered row {} as row {}: {} {} {} (held {})\n", original ? *original : 0, *row,
                              d.method, d.path, outcome, heldForText(d.receivedAtMs)));
  }
  // Anything left held makes the command fail, even if other deliveries went out, so a script can
  // tell that work remains.
  if (!down.empty()) {
    std::size_t left = 0;
    for (const auto& [target, n] : down) left += n;
    return fail(fmt::format("{}; {} {} still held", downError, left, left == 1 ? "delivery" : "deliveries"));
  }
  return {};
}

// giveUp() reports false for a delivery it did not give up, for example one sent since the list
// was read. Those are not counted, so the closing message covers both an empty list and one that
// emptied meanwhile.
Result<void> runHistoryDrop(Context& ctx, const std::vector<std::string>& ids) {
  auto o = openBoth(ctx);
  if (!o) return fail(o.error());
  auto list = chosen(*o, ids);
  if (!list) return fail(list.error());
  std::size_t dropped = 0;
  for (const auto& d : *list) {
    auto given = o->held->giveUp(d.id, "dropped with 'zendrova history drop'");
    if (!given) return fail(given.error());
    if (*given) ++dropped;
  }
  if (dropped == 0) {
    ctx.out.write("No deliveries are held.\n");
    return {};
  }
  ctx.out.write(fmt::format("Gave up {} held {}.\n", dropped, dropped == 1 ? "delivery" : "deliveries"));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> historyReleaseCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "release", "Deliver held deliveries now (all when no ID is given)",
      "Send deliveries that 'zendrova listen --wait-for-server' kept while their local server was down, now, in the "
      "order they arrived, each recorded as a new row. IDs are row numbers or delivery or event ID prefixes.");
  cmd->setExamples(
      "  # Every held delivery\n"
      "  zendrova history release\n"
      "\n"
      "  # Rows 12 and 13 only\n"
      "  zendrova history release 12 13\n");
  cmd->setArgsUsage("[ID...]");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) {
    c.silenceUsage();
    return runHistoryRelease(ctx, args);
  });
  return cmd;
}

std::unique_ptr<cmdline::Command> historyDropCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "drop", "Give up held deliveries (all when no ID is given)",
      "Give up deliveries that 'zendrova listen --wait-for-server' kept while their local server was down: they are "
      "not delivered. Their rows stay in the history.");
  cmd->setExamples(
      "  # Row 12 only\n"
      "  zendrova history drop 12\n"
      "\n"
      "  # Every held delivery\n"
      "  zendrova history drop\n");
  cmd->setArgsUsage("[ID...]");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) {
    c.silenceUsage();
    return runHistoryDrop(ctx, args);
  });
  return cmd;
}

}  // namespace zv::cli
