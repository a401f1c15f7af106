#pragma once
// A scriptable stand-in for the relay server, for tests: an HTTP (or HTTPS)
// server on 127.0.0.1 and an ephemeral port, running on a thread of its own
// with its own io_context.
//
// Out of the box it serves the REST operations the client uses, for one
// account: POST /v1/auth/login, POST /v1/auth/refresh, GET /v1/auth/me,
// GET /v1/endpoints and GET /v1/events (per_page, endpoint). Authenticated
// routes accept only the current, unexpired access token; anything else is
// a 401. Each test can replace the answer of any route (status, body,
// headers, delay, an answer that never comes, a dropped connection,
// redirects), expire the access token, and read every request received.
//
// Upgrade requests (WebSocket) on a path with an upgrade handler are handed
// to that handler together with the connection; see onUpgrade.
//
// This header stays free of Boost.Beast; the upgrade types are defined in
// relay_upgrade.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent (absolute form when it came through as a proxy request)
  std::string path;    // the target's path, without scheme, host and query
  std::string query;   // without the '?'
  HeaderPairs headers;
  std::string body;

  // First value of a header, by case-insensitive name; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  // Content-Type defaults to application/json when there is a body.
  HeaderPairs headers;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  bool hang = false;                   // never answer; the connection stays open
  bool drop = false;                   // close the connection without answering
  bool cutShort = false;               // announce a longer body than is sent, then close

  static Answer json(int status, std::string body);
  static Answer redirect(int status, std::string location);
  static Answer never();
  static Answer dropConnection();
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  std::string expiresAt;
};

class TestRelay {
 public:
  struct Options {
    bool tls = false;  // serve HTTPS with a freshly made self-signed certificate for 127.0.0.1
  };

  struct Account {
    std::string id = "usr_0001";
    std::string email = "dev@example.com";
    std::string password = "correct horse";
    std::string name = "Dev Eloper";
    std::string role = "owner";
    std::string tenantID = "ten_7f3a";
  };

  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "http://127.0.0.1:PORT" (https with Options::tls).
  std::string url() const;
  std::uint16_t port() const;
  // The server certificate in PEM form (Options::tls only).
  std::string certificatePEM() const;

  // ---- the built-in server ----
  void setAccount(Account account);
  Account account() const;
  // JSON arrays served as the `data` of /v1/endpoints and /v1/events.
  void setEndpoints(std::string jsonArray);
  void setEvents(std::string jsonArray);

  // A new token pair that becomes the current one (as a login would make).
  TokenPair issueTokens();
  TokenPair currentTokens() const;
  // The current access token is refused from now on (until a refresh or a
  // login issues a new one).
  void expireAccessToken();
  // Access tokens issued from now on are refused once this much time has
  // passed; expires_at says so. Default: one hour.
  void setAccessTokenLifetime(std::chrono::milliseconds lifetime);
  // The current refresh token is refused from now on.
  void revokeRefreshToken();
  // Whether a request carrying this access token would be let in.
  bool acceptsAccessToken(std::string_view token) const;
  // A JWT with the given payload (JSON text) and a dummy signature.
  static std::string makeJWT(std::string_view payloadJSON);

  // ---- scripted answers (by method and path; the query is ignored) ----
  // Answers the next request of the route once; several calls queue up.
  void script(std::string method, std::string path, Answer answer);
  // Answers every request of the route (after any queued answers).
  void scriptAlways(std::string method, std::string path, Answer answer);
  void clearScripts();

  // ---- what was received ----
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view method, std::string_view path) const;
  // Waits until at least `count` requests of the route have arrived; false on time-out.
  bool waitForRequests(std::string_view method, std::string_view path, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  void clearRequests();

  // ---- upgrades ----
  // The connection and the request of an upgrade, defined in relay_upgrade.h:
  // the stream (plain or TLS, already handshaken), the parsed request and
  // any bytes read past it. The handler runs on the relay's thread and owns
  // the connection from then on; its asynchronous work runs on the relay's
  // io_context, which stops when the relay is destroyed.
  struct Upgrade;
  using UpgradeHandler = std::function<void(std::unique_ptr<Upgrade>)>;
  // Upgrade requests on `path` go to the handler (they are recorded like
  // any request). Without a handler an upgrade request is answered as a
  // normal request.
  void onUpgrade(std::string path, UpgradeHandler handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sets (or, with nullopt, removes) an environment variable of this process
// for the life of the object: tests that talk to the relay point HOME at a
// temporary folder and adjust the proxy variables with it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zv::test
