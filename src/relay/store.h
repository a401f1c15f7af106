#pragma once
// The relay's embedded store: one SQLite file in the data folder, readable
// by its owner only. One tenant per data folder. Safe to use from several
// threads (one lock serialises every statement).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/records.h"

struct sqlite3;

namespace zv::relay {

class Store {
 public:
  // Opens DIR/relay.db, creating the folder (0700), the file (0600), the
  // tables, the tenant and the token signing secret on first use.
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static std::string databasePath(const std::string& dataDir);

  const std::string& tenantID() const { return tenantID_; }
  const std::string& tokenSecret() const { return tokenSecret_; }

  // ---- users ----
  Result<UserRecord> addUser(const std::string& email, const std::string& name, const std::string& role,
                             const std::string& passwordHash);
  Result<std::optional<UserRecord>> userByEmail(const std::string& email);
  Result<std::optional<UserRecord>> userByID(const std::string& id);
  Result<std::int64_t> countUsers();

  // ---- refresh tokens (kept as SHA-256 digests, never in the clear) ----
  Result<void> addRefreshToken(const std::string& tokenDigest, const std::string& userID, std::int64_t expiresAt);
  // Revokes a valid token and returns its user; nothing for an unknown,
  // already used or expired one. A token can thus be used once only.
  Result<std::optional<std::string>> useRefreshToken(const std::string& tokenDigest, std::int64_t now);
  Result<void> revokeRefreshTokensOf(const std::string& userID);

  // ---- endpoints ----
  // Fills ID and CreatedAt.
  Result<EndpointRecord> addEndpoint(EndpointRecord endpoint);
  Result<std::vector<EndpointRecord>> listEndpoints();
  // By slug or by ID.
  Result<std::optional<EndpointRecord>> findEndpoint(const std::string& slugOrID);

  // ---- events, newest first ----
  Result<void> addEvent(const EventRecord& event);
  // Stores the status and the answer of an event added before.
  Result<void> finishEvent(const EventRecord& event);
  Result<std::vector<EventRecord>> listEvents(std::int64_t limit, const std::string& endpointID = "");
  Result<std::optional<EventRecord>> eventByID(const std::string& id);

  // ---- daemons ----
  Result<bool> daemonKnown(const std::string& id);
  Result<void> rememberDaemon(const std::string& id, const std::string& name, const std::string& hostname);

 private:
  Store() = default;
  Result<void> migrate();
  Result<std::string> setting(const std::string& key, const std::string& valueIfMissing);

  std::mutex m_;
  sqlite3* db_ = nullptr;
  std::string tenantID_;
  std::string tokenSecret_;
};

}  // namespace zv::relay
