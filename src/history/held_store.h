#pragma once
// Deliveries kept for a local server that was down when they came: answered
// to the relay as failed, waiting in the history file to be delivered again
// once the server is back. They live in a table of their own, so that the
// history's caps never drop one while it waits; the history's rows link to
// them by delivery ID. Several processes may use the file at once (`listen`
// delivering, `history release` or `drop` from a console): a delivery is
// claimed before it is sent, so it is never sent twice.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace zv::history {

// The states of a held delivery, as stored.
namespace held_state {
inline constexpr std::string_view held = "held";
inline constexpr std::string_view redelivering = "redelivering";  // claimed: being sent now
inline constexpr std::string_view redelivered = "redelivered";
inline constexpr std::string_view givenUp = "given_up";
}  // namespace held_state

struct HeldDelivery {
  std::int64_t id = 0;  // given by the store
  std::string state{held_state::held};
  std::string deliveryID, eventID, endpointID, endpointName, relayRule, localRule;
  std::int64_t receivedAtMs = 0;  // Unix ms: when the relay brought it
  std::int64_t heldAtMs = 0;      // Unix ms: when its time ran out
  std::string method, path, target;
  std::map<std::string, std::string> headers;  // the webhook's own, before any -H
  std::string body;                            // whole, decoded
  std::string reason;                          // why it was given up
  std::int64_t redeliveryRow = 0;              // the history row of its redelivery
  bool operator==(const HeldDelivery&) const = default;
};

// Creates what held deliveries need in a history file, and the history's
// column that links a redelivery to its original; safe to run on every
// open, beside other additions to the same file.
Result<void> ensureHeldSchema(sqlite3* db);

class HeldStore {
 public:
  // The history file at `path`, which Store::open has made usable.
  static Result<std::unique_ptr<HeldStore>> open(const std::string& path);
  ~HeldStore();
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Keeps `d` as held and gives it its id.
  Result<void> hold(HeldDelivery& d);
  // Every delivery still held, in arrival order. One left claimed by a
  // process that is no longer running (or longer ago than `staleClaimMs`)
  // counts as held again.
  Result<std::vector<HeldDelivery>> held(std::int64_t staleClaimMs = 60000);
  Result<std::int64_t> countHeld() const;
  // Held -> redelivering; false when it is no longer held (released or
  // dropped elsewhere meanwhile).
  Result<bool> claim(std::int64_t id);
  // The same for many in one transaction: the ids that were still held.
  Result<std::vector<std::int64_t>> claimMany(const std::vector<std::int64_t>& ids);
  // Redelivering -> held: the server refused again.
  Result<void> unclaim(std::int64_t id);
  Result<void> unclaimMany(const std::vector<std::int64_t>& ids);
  Result<void> settle(std::int64_t id, std::string_view state, std::int64_t redeliveryRow = 0,
                      std::string_view reason = {});
  // Held -> given up; false when it was not held.
  Result<bool> giveUp(std::int64_t id, std::string_view reason);
  // The newest held delivery with this delivery ID, whatever its state.
  Result<std::optional<HeldDelivery>> byDeliveryID(std::string_view deliveryID) const;

  // The history row a delivery was first recorded in (0: none); and the
  // mark on a redelivery's row of which row it redelivers.
  Result<std::int64_t> originalRow(std::string_view deliveryID) const;
  Result<void> linkRedelivery(std::int64_t row, std::int64_t originalRow);

  // Redelivered ones, settled and linked in one transaction.
  struct Settled {
    std::int64_t id = 0;           // the held delivery
    std::int64_t row = 0;          // its redelivery's history row (0: not kept)
    std::int64_t originalRow = 0;  // its first history row (0: gone)
  };
  Result<void> settleRedelivered(const std::vector<Settled>& done);

 private:
  HeldStore() = default;
  sqlite3* db_ = nullptr;
};

}  // namespace zv::history
