/*
 * Runs an HTTP or HTTPS server inside the test process and answers requests from queued answers,
 * then standing ones, then a small built-in REST API. An accepted connection becomes a session
 * that reads a request, logs it, picks an answer, writes it and reads again while the connection
 * is kept alive. An upgrade with a registered handler leaves that loop and takes the stream along.
 * Network work runs on one thread while tests call in from theirs, so the account, tokens,
 * scripts, log and handlers share one mutex. The destructor stops and joins that thread before the
 * state goes.
 */
#include "support/test_relay.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/relay_upgrade.h"
#include "support/posix_env.h"

namespace zv::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values other than EOF, and a
    // plain char above 127 can be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Turns Base64 into the URL form that JWTs use: + becomes -, / becomes _ and the trailing =
// padding goes. A single input byte therefore ends up as two characters instead of four.
std::string base64URL(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Gives two lower-case digits per byte, so 8 bytes make 16 characters.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The format ends in a literal Z, so the time has to be broken down in UTC and not in local
  // time.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Decodes form-style text, where + stands for a space: a%2Fb+c becomes a/b c. A % that is not
// followed by two hex digits is copied as it stands, so std::stoi below is given nothing but hex
// digits.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Moves on to the second digit; the loop's own ++i then steps past the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on & first and decodes afterwards, so an encoded %26 inside a value does not end it. A
// part without = gets an empty value, and emplace keeps the first of repeated keys: a=1&a=2 yields
// 1.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
    // This was the last part. Going on would compute npos + 1, which wraps to 0, and the loop
    // would never end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A self-signed certificate for 127.0.0.1 (and localhost), with its key.
struct SelfSigned {
  std::string certPEM;
  std::string keyPEM;
};

// Builds the certificate in memory and returns both parts as PEM text. The key is new on each
// call, so a client has to trust the certificate of this very relay.
SelfSigned makeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
  // X.509 counts versions from zero, so 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past avoids a certificate that is not yet valid when clocks differ
  // slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against these names. An address needs an IP entry, since a DNS entry
  // with the same text does not match it.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  SelfSigned out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into memory that the BIO owns, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  out.certPEM.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  out.keyPEM.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// ---- state and the built-in server ----

struct TestRelay::Impl {
  // Declared first so that it is destroyed last: pending handlers (and the
  // sessions they own) go with it.
  asio::io_context ioc;
  // Set when serving HTTPS, otherwise empty. It decides the stream type in accept and the scheme
  // in url. Like port and certPEM it is set before the thread starts and not changed later, so it
  // is read without mu.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string certPEM;
  std::uint16_t port = 0;

  // Guards the members below it, which the relay's thread and the tests both use. Methods ending
  // in Locked expect the caller to hold it already; locking again there would deadlock, as
  // std::mutex is not recursive.
  mutable std::mutex mu;
  mutable std::condition_variable received;  // a request was logged
  Account account;
  // Raw JSON text, spliced unparsed into the response body.
  std::string endpoints = "[]";
  std::string events = "[]";
  TokenPair current;
  bool accessExpired = false;
  bool refreshRevoked = false;
  // On the steady clock, so a change of the system time cannot expire a token or revive it.
  std::chrono::steady_clock::time_point accessIssued;
  std::chrono::milliseconds lifetime = std::chrono::hours(1);
  std::uint64_t issued = 0;
  // Queued answers by method and path with a space between, such as "GET /v1/events". Each is used
  // once, in order.
  std::map<std::string, std::deque<Answer>> once;
  std::map<std::string, Answer> always;
  std::vector<RecordedRequest> log;
  std::map<std::string, UpgradeHandler> upgrades;

  void accept();
  TokenPair issueLocked();
  bool acceptsLocked(std::string_view token) const;
  Answer answerFor(const RecordedRequest& r);
  Answer builtin(const RecordedRequest& r);
};

// Replaces the current pair, so tokens handed out earlier stop being accepted, and clears the
// expired and revoked marks. The counter goes into both tokens: the first pair has jti at-1 and a
// refresh token starting with rt-1-. The caller holds mu.
TokenPair TestRelay::Impl::issueLocked() {
  ++issued;
  auto exp = std::chrono::system_clock::now() + lifetime;
  json payload = {{"sub", account.id},
                  {"tid", account.tenantID},
                  {"exp", std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count()},
                  {"jti", fmt::format("at-{}", issued)}};
  current.accessToken = makeJWT(payload.dump());
  current.refreshToken = fmt::format("rt-{}-{}", issued, randomHex(8));
  current.expiresAt = rfc3339UTC(exp);
  accessExpired = false;
  refreshRevoked = false;
  accessIssued = std::chrono::steady_clock::now();
  return current;
}

// The empty check matters before the first issue, when current.accessToken is itself empty and
// would equal an empty token. The age test is strict, so a lifetime of zero refuses a token at
// once.
bool TestRelay::Impl::acceptsLocked(std::string_view token) const {
  return !token.empty() && token == current.accessToken && !accessExpired &&
         std::chrono::steady_clock::now() - accessIssued < lifetime;
}

// With two queued answers and a standing one for a route, the first two requests take the queued
// ones and the third gets the standing one. The lock is held through builtin, which reads and
// replaces the tokens.
Answer TestRelay::Impl::answerFor(const RecordedRequest& r) {
  std::lock_guard lock(mu);
  const std::string key = r.method + " " + r.path;
  // A used-up queue stays in the map, so finding the key does not mean there is an answer left.
  if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = always.find(key); it != always.end()) return it->second;
  return builtin(r);
}

Answer TestRelay::Impl::builtin(const RecordedRequest& r) {
  auto tokenAnswer = [](const TokenPair& t) {
    json data = {{"access_token", t.accessToken}, {"refresh_token", t.refreshToken}, {"expires_at", t.expiresAt}};
    return Answer::json(200, json{{"data", data}}.dump());
  };
  // Parses without exceptions. Malformed JSON gives a discarded value, which is not an object, so
  // it ends in the same 400 as a missing or non-string member.
  auto readBody = [&](const char* member) -> std::optional<std::string> {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains(member) || !body[member].is_string()) return std::nullopt;
    return body[member].get<std::string>();
  };
  const Answer unauthorized = Answer::json(401, R"({"error":"unauthorized"})");

  if (r.method == "POST" && r.path == "/v1/auth/login") {
    auto email = readBody("email");
    auto password = readBody("password");
    if (!email || !password) return Answer::json(400, R"({"error":"email and password are required"})");
    if (*email != account.email || *password != account.password) {
      return Answer::json(401, R"({"error":"invalid email or password"})");
    }
    return tokenAnswer(issueLocked());
  }
  if (r.method == "POST" && r.path == "/v1/auth/refresh") {
    auto token = readBody("refresh_token");
    if (!token) return Answer::json(400, R"({"error":"refresh_token is required"})");
    if (refreshRevoked || *token != current.refreshToken) return unauthorized;
    // A refresh renews both tokens, so the refresh token just used is refused the next time.
    return tokenAnswer(issueLocked());
  }
  if (r.method == "GET" && r.path.starts_with("/v1/")) {
    std::string auth = r.header("Authorization");
    // The token is checked before the route is looked at: an unknown path under /v1/ gives 401
    // without a valid token and 404 with one. The 7 is the length of "Bearer " with its space.
    if (!auth.starts_with("Bearer ") || !acceptsLocked(std::string_view(auth).substr(7))) return unauthorized;
    if (r.path == "/v1/auth/me") {
      json data = {{"id", account.id}, {"email", account.email}, {"name", account.name}, {"role", account.role}};
      return Answer::json(200, json{{"data", data}}.dump());
    }
    if (r.path == "/v1/endpoints") return Answer::json(200, R"({"data":)" + endpoints + "}");
    if (r.path == "/v1/events") {
      auto query = parseQuery(r.query);
      std::size_t perPage = 20;
      if (auto it = query.find("per_page"); it != query.end()) {
        try {
          perPage = std::stoul(it->second);
        } catch (const std::exception&) {
          // std::stoul throws when the text does not start with a number or the number does not
          // fit.
          return Answer::json(400, R"({"error":"per_page must be a number"})");
        }
      }
      json list = json::parse(events, nullptr, false);
      json out = json::array();
      std::string wanted = query.contains("endpoint") ? query["endpoint"] : "";
      // The filter may be a slug or an id. With an endpoint of id ep_1 and slug stripe,
      // endpoint=stripe is turned into ep_1 by the loop below, while endpoint=ep_1 matches no slug
      // and is used as given.
      std::string wantedID = wanted;
      for (const auto& ep : json::parse(endpoints, nullptr, false)) {
        if (ep.is_object() && ep.value("slug", "") == wanted && !wanted.empty()) wantedID = ep.value("id", "");
      }
      for (const auto& ev : list) {
        // The limit counts the events kept, so skipped events of other endpoints do not use up the
        // page.
        if (out.size() >= perPage) break;
        if (!wanted.empty() && !(ev.is_object() && ev.value("endpoint_id", "") == wantedID)) continue;
        out.push_back(ev);
      }
      return Answer::json(200, json{{"data", out}}.dump());
    }
  }
  return Answer::json(404, R"({"error":"not found"})");
}

// ---- connections ----

namespace {

// Serves one connection, plain or TLS. Nobody stores the session: each pending operation holds a
// shared_ptr to it, and once none is pending it is destroyed and its socket closes. Its members
// need no lock because handlers run on the relay's single thread.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(TestRelay::Impl* relay, Stream stream) : relay_(relay), stream_(std::move(stream)), timer_(relay->ioc) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TestRelay::Upgrade::TlsStream>) {
      // If the handshake fails, no new operation is started, so the session ends with this
      // handler.
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // Starts from an empty message so that nothing of the previous request carries over. buffer_
    // is kept on purpose, since it may already hold the beginning of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // This is also the usual end of a kept-alive connection, when the client closes it between
    // requests.
    if (ec) return close();
    RecordedRequest rec;
    rec.method = std::string(request_.method_string());
    rec.target = std::string(request_.target());
    std::string_view t = rec.target;
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.find('/') > scheme) {
      // Absolute form, as a client sends it to a proxy.
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    rec.path = std::string(t.substr(0, q));
    rec.query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
    for (const auto& field : request_) rec.headers.emplace_back(field.name_string(), field.value());
    rec.body = request_.body();
    {
      // Logged before anything is answered, so a test that has its response in hand will find the
      // request in the log.
      std::lock_guard lock(relay_->mu);
      relay_->log.push_back(rec);
    }
    relay_->received.notify_all();

    if (beast::websocket::is_upgrade(request_)) {
      TestRelay::UpgradeHandler handler;
      {
        std::lock_guard lock(relay_->mu);
        // The handler is copied and called after the lock is released, so it can call relay
        // methods that take mu without deadlocking.
        if (auto it = relay_->upgrades.find(rec.path); it != relay_->upgrades.end()) handler = it->second;
      }
      if (handler) {
        // Moves the stream, the request and the bytes already read out of the session. Nothing
        // here may touch them afterwards, hence the return right after the handler.
        auto up = std::make_unique<TestRelay::Upgrade>(TestRelay::Upgrade{
            std::variant<TestRelay::Upgrade::PlainStream, TestRelay::Upgrade::TlsStream>(std::in_place_type<Stream>,
                                                                                         std::move(stream_)),
            std::move(request_), std::move(buffer_), relay_});
        handler(std::move(up));
        return;
      }
    }

    Answer answer = relay_->answerFor(rec);
    // The order sets the precedence: drop wins over hang, and hang over delay.
    if (answer.drop) return close();
    if (answer.hang) {
      // Keeps the connection (and this session) until the relay stops.
      timer_.expires_after(std::chrono::hours(24));
      timer_.async_wait([self = this->shared_from_this()](beast::error_code) {});
      return;
    }
    if (answer.delay.count() > 0) {
      timer_.expires_after(answer.delay);
      // The answer is captured by value, because the local one is gone by the time the timer
      // fires.
      timer_.async_wait([self = this->shared_from_this(), answer](beast::error_code wait) {
        if (!wait) self->write(answer);
      });
      return;
    }
    write(answer);
  }

  void write(const Answer& answer) {
    // The response has to outlive this call until the write completes, so the completion handler
    // shares its ownership.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(answer.status));
    res->version(request_.version());
    res->keep_alive(request_.keep_alive());
    bool hasType = false;
    for (const auto& [name, value] : answer.headers) {
      // insert keeps repeated names as separate fields, where set would leave just the last one.
      res->insert(name, value);
      hasType = hasType || equalFold(name, "Content-Type");
    }
    if (!hasType && !answer.body.empty()) res->set(http::field::content_type, "application/json");
    res->body() = answer.body;
    res->prepare_payload();
    const bool cut = answer.cutShort;
    // Replaces the length that prepare_payload worked out: a 10-byte body is announced as 110. The
    // close after the write then leaves the client waiting for bytes that do not come.
    if (cut) res->content_length(answer.body.size() + 100);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, cut](beast::error_code ec, std::size_t) {
      if (ec || cut || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  // Closes at the TCP level, so over HTTPS the client gets no TLS closing message. Errors from
  // shutdown are ignored because the peer may already be gone.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  // Not an owning pointer: pending handlers live in the relay's own io_context and hold the
  // session, so owning the relay from here would form a cycle.
  TestRelay::Impl* relay_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

// Takes one connection and then calls itself for the next. The temporary shared_ptr is enough,
// since start leaves an operation pending that holds the session.
void TestRelay::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    if (tls) {
      std::make_shared<Session<Upgrade::TlsStream>>(this, Upgrade::TlsStream(std::move(socket), *tls))->start();
    } else {
      std::make_shared<Session<Upgrade::PlainStream>>(this, Upgrade::PlainStream(std::move(socket)))->start();
    }
    accept();
  });
}

// ---- the public face ----

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

Answer Answer::json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The body stays empty, so write adds no Content-Type.
Answer Answer::redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

// Answers with hang or drop set are dealt with in onRead before write, so their status and body
// play no part.
Answer Answer::never() {
  Answer a;
  a.hang = true;
  return a;
}

Answer Answer::dropConnection() {
  Answer a;
  a.drop = true;
  return a;
}

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    SelfSigned cert = makeSelfSigned();
    impl_->certPEM = cert.certPEM;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.certPEM));
    impl_->tls->use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, so several relays can run side by side. The real
  // number is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept has to be pending before the thread starts, because io_context::run returns
  // as soon as it has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// stop makes run return without waiting for open connections or hanging answers. Joining before
// impl_ is released keeps the thread's raw pointer valid. This must not run on the relay's own
// thread, which cannot join itself.
TestRelay::~TestRelay() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestRelay::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}
std::uint16_t TestRelay::port() const { return impl_->port; }
std::string TestRelay::certificatePEM() const { return impl_->certPEM; }

void TestRelay::setAccount(Account account) {
  std::lock_guard lock(impl_->mu);
  impl_->account = std::move(account);
}
TestRelay::Account TestRelay::account() const {
  std::lock_guard lock(impl_->mu);
  return impl_->account;
}
void TestRelay::setEndpoints(std::string jsonArray) {
  std::lock_guard lock(impl_->mu);
  impl_->endpoints = std::move(jsonArray);
}
void TestRelay::setEvents(std::string jsonArray) {
  std::lock_guard lock(impl_->mu);
  impl_->events = std::move(jsonArray);
}

TokenPair TestRelay::issueTokens() {
  std::lock_guard lock(impl_->mu);
  return impl_->issueLocked();
}
TokenPair TestRelay::currentTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}
void TestRelay::expireAccessToken() {
  std::lock_guard lock(impl_->mu);
  impl_->accessExpired = true;
}
void TestRelay::setAccessTokenLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = lifetime;
}
void TestRelay::revokeRefreshToken() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshRevoked = true;
}
bool TestRelay::acceptsAccessToken(std::string_view token) const {
  std::lock_guard lock(impl_->mu);
  return impl_->acceptsLocked(token);
}

// The header and payload are encoded properly, but the signature is just random text, so tokens
// with equal payloads still differ. The payload is not checked to be JSON.
std::string TestRelay::makeJWT(std::string_view payloadJSON) {
  return base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(payloadJSON) + "." +
         base64URL("test-relay-signature-" + randomHex(8));
}

void TestRelay::script(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->once[method + " " + path].push_back(std::move(answer));
}
void TestRelay::scriptAlways(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->always[method + " " + path] = std::move(answer);
}
// Routes go back to the built-in answers; upgrade handlers stay registered.
void TestRelay::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->once.clear();
  impl_->always.clear();
}

std::vector<RecordedRequest> TestRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
std::vector<RecordedRequest> TestRelay::requestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}
// Recounts the log on every wake-up. Requests logged before the call count too, so it may return
// at once; call clearRequests first to wait for new ones.
bool TestRelay::waitForRequests(std::string_view method, std::string_view path, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->received.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->log) n += r.method == method && r.path == path ? 1 : 0;
    return n >= count;
  });
}

void TestRelay::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the variable is changed, as the pointer from getenv may not survive setenv. old_
  // stays empty if the variable did not exist, so the destructor removes it instead of setting it
  // to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Registering a path again replaces its handler for later upgrades; connections already handed
// over are not affected.
void TestRelay::onUpgrade(std::string path, UpgradeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrades[std::move(path)] = std::move(handler);
}

}  // namespace zv::test
