#include "forward/plain_http_transfer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/headers.h"
#include "base/text.h"
#include "forward/broken_head.h"
#include "forward/plain_http_pool.h"
#include "http/out_of_descriptors.h"

namespace zv::forward {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// curl's own limit on an answer's head.
constexpr std::uint32_t headLimit = 100 * 1024;
// The most of a body of unknown length asked for at once.
constexpr std::size_t bodyStep = 16 * 1024;

bool isLoopbackName(std::string_view host) {
  const std::string h = asciiLower(host);
  return h == "localhost" || h.ends_with(".localhost");
}

// Where one hop goes.
struct Where {
  std::string host;        // as in the URL, without brackets: curl's name for it in its failures
  std::uint16_t port = 80;
  std::string hostHeader;  // the Host line's value
  std::string target;      // path and query, as on the request line
  std::string key;         // of kept connections
  std::string origin;      // scheme, host and port, for credentials on redirects
  std::vector<tcp::endpoint> endpoints;
};

std::optional<Where> whereOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || asciiLower(u->scheme()) != "http" || u->has_userinfo()) return std::nullopt;
  Where w;
  error_code ec;
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return std::nullopt;
    w.port = u->port_number();
  }
  const std::string portText = std::to_string(w.port);
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      w.host = std::string(u->encoded_host());
      w.endpoints.emplace_back(net::ip::make_address_v4(w.host, ec), w.port);
      if (ec) return std::nullopt;
      w.hostHeader = w.host;
      break;
    case boost::urls::host_type::ipv6:
      w.host = u->host_ipv6_address().to_string();
      w.endpoints.emplace_back(net::ip::address(net::ip::address_v6(u->host_ipv6_address().to_bytes())), w.port);
      w.hostHeader = "[" + w.host + "]";
      break;
    case boost::urls::host_type::name:
      w.host = std::string(u->encoded_host());
      if (!isLoopbackName(w.host)) return std::nullopt;
      // curl answers these names itself, IPv6 first.
      w.endpoints.emplace_back(net::ip::address_v6::loopback(), w.port);
      w.endpoints.emplace_back(net::ip::address_v4::loopback(), w.port);
      w.hostHeader = w.host;
      break;
    default:
      return std::nullopt;
  }
  if (w.port != 80) w.hostHeader += ":" + portText;
  w.target = std::string(u->encoded_path());
  if (w.target.empty()) w.target = "/";
  if (u->has_query()) w.target += "?" + std::string(u->encoded_query());
  w.key = asciiLower(w.hostHeader) + (w.port == 80 ? ":80" : "");
  w.origin = "http://" + asciiLower(w.host) + ":" + portText;
  return w;
}

bool isCredential(const std::string& canonical) { return canonical == "Authorization" || canonical == "Cookie"; }

long millisSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using Parser = http::response_parser<http::buffer_body>;

class Transfer final : public PlainHttpTransfer, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(net::io_context& ioc, PlainHttpPool& pool, PlainHttpExchange exchange, Done done, Where where)
      : ioc_(ioc), pool_(pool), x_(std::move(exchange)), done_(std::move(done)), where_(std::move(where)),
        firstOrigin_(where_.origin), socket_(ioc), timer_(ioc) {}

  void begin() {
    timer_.expires_at(x_.deadline);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->timedOut();
    });
    starting_ = true;
    beginHop();
    starting_ = false;
  }

  void abandon() override {
    finished_ = true;
    done_ = nullptr;
    closeSocket();
    timer_.cancel();
  }

 private:
  enum class Stage { connecting, exchanging, body };

  // ---- one hop: a connection, the request, the answer's head ----

  void beginHop() {
    hopStart_ = Clock::now();
    stage_ = Stage::connecting;
    writing_ = false;
    writeError_.clear();
    buffer_.clear();
    if (!x_.crowded) {
      if (auto kept = pool_.take(where_.key)) {
        socket_ = std::move(*kept);
        reused_ = true;
        ++attempt_;
        return send();
      }
    }
    reused_ = false;
    connectTo(0);
  }

  void connectTo(std::size_t i) {
    closeSocket();
    ++attempt_;
    if (i >= where_.endpoints.size()) return fail(connectFailure(), redirects_ == 0);
    const tcp::endpoint& ep = where_.endpoints[i];
    error_code ec;
    socket_.open(ep.protocol(), ec);
    if (ec) {
      if (zv::http::isOutOfDescriptors(ec)) {
        // The kept connections hold descriptors too: give them up first.
        if (pool_.size() > 0) {
          pool_.clear();
          return connectTo(i);
        }
        if (redirects_ == 0) return finish(PlainHttpOutcome::Kind::outOfDescriptors);
        return fail(connectFailure(), false);
      }
      return connectTo(i + 1);  // no IPv6 here, say
    }
    socket_.async_connect(ep, [self = shared_from_this(), i, attempt = attempt_](const error_code& failed) {
      if (self->finished_ || attempt != self->attempt_) return;
      if (failed) return self->connectTo(i + 1);
      error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->send();
    });
  }

  std::string connectFailure() const {
    return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", where_.host,
                       where_.port, millisSince(hopStart_));
  }

  void send() {
    stage_ = Stage::exchanging;
    head_ = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", x_.method.lineMethod(), where_.target, where_.hostHeader);
    for (const auto& [name, value] : *x_.headers) {
      if (crossOrigin_ && isCredential(name)) continue;
      head_ += name;
      head_ += value.empty() ? ":" : ": ";
      head_ += value;
      head_ += "\r\n";
    }
    const bool withBody = x_.method.withBody();
    if (withBody) head_ += fmt::format("Content-Length: {}\r\n", x_.body.size());
    head_ += "\r\n";
    writing_ = true;
    std::array<net::const_buffer, 2> out{net::buffer(head_), net::buffer(withBody ? x_.body : std::string_view())};
    net::async_write(socket_, out, [self = shared_from_this(), attempt = attempt_](const error_code& ec, std::size_t) {
      if (self->finished_ || attempt != self->attempt_) return;
      self->writing_ = false;
      if (ec) self->writeError_ = ec;  // the answer may still come; reading decides
      std::string().swap(self->head_);
    });
    readHead();
  }

  // The head is read here, not by Beast's reader, so that the bytes of a
  // head the parser refuses stay in the buffer for curl's verdict on them.
  // A head that is not whole yet is parsed afresh with the next bytes (they
  // nearly always come in one read), so the buffer holds all of it.
  void readHead() { parseHead(); }

  void parseHead() {
    if (buffer_.size() > 0) {
      // Made only once bytes are there: a request the server holds has none.
      parser_ = std::make_unique<Parser>();
      parser_->header_limit(headLimit);
      parser_->body_limit(boost::none);
      if (x_.method.mode == HopMethod::Mode::head) parser_->skip(true);
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      if (!ec && parser_->is_header_done()) {
        buffer_.consume(used);
        return onHead();
      }
      if (ec && ec != http::error::need_more) return brokenHead(ec);
    }
    awaitHead();
  }

  // While few answers are awaited, a read waits for the head. Beyond that
  // the wait holds no buffer: while the local server holds the requests
  // (thousands at once), nothing is allocated for their answers yet. Bytes
  // that are there are taken at once (a read that cannot wait); the end of
  // the connection, or an error, is left to an ordinary read.
  void awaitHead() {
    if (pool_.mayReadHeadInPlace()) {
      pool_.headReadInPlace(true);
      return readHeadBytes(true);
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), attempt = attempt_](const error_code& failed) {
      if (self->finished_ || attempt != self->attempt_) return;
      if (failed) return self->headReadFailed(failed);
      error_code ec;
      if (self->socket_.available(ec) > 0 && !ec) {
        const std::size_t n =
            self->socket_.read_some(self->buffer_.prepare(boost::beast::read_size(self->buffer_, 65536)), ec);
        self->buffer_.commit(n);
        if (ec) return self->headReadFailed(ec);
        return self->parseHead();
      }
      self->readHeadBytes();
    });
  }

  void readHeadBytes(bool inPlace = false) {
    socket_.async_read_some(buffer_.prepare(boost::beast::read_size(buffer_, 65536)),
                            [self = shared_from_this(), attempt = attempt_, inPlace](const error_code& failed,
                                                                                     std::size_t n) {
                              if (inPlace) self->pool_.headReadInPlace(false);
                              if (self->finished_ || attempt != self->attempt_) return;
                              self->buffer_.commit(n);
                              if (failed) return self->headReadFailed(failed);
                              self->parseHead();
                            });
  }

  void headReadFailed(const error_code& failed) {
    const bool nothingCame = buffer_.size() == 0 && !answeredBefore_;
    // A kept connection the server had closed: curl tries once more on a
    // fresh one.
    if (reused_ && nothingCame) {
      reused_ = false;
      writing_ = false;
      writeError_.clear();
      buffer_.clear();
      return connectTo(0);
    }
    brokenHead(failed);
  }

  void onHead() {
    auto& msg = parser_->get();
    const int status = static_cast<int>(msg.result_int());
    if (status >= 100 && status < 200 && status != 101) {
      answeredBefore_ = true;  // an interim answer: the real one follows
      return readHead();
    }
    result_.status = status;
    result_.headers.clear();
    result_.moreHeaders.clear();
    std::string_view location;
    for (const auto& field : msg) {
      if (location.empty() && field.name() == http::field::location) location = field.value();
      addField(field.name_string(), field.value());
    }
    result_.headersAt = Clock::now();
    if (status >= 300 && status < 400 && !location.empty()) return redirect(status, std::string(location));
    stage_ = Stage::body;
    result_.body.clear();
    readBody();
  }

  // A head that broke off or that the parser refused: curl's verdict on it.
  void brokenHead(const error_code& ec) {
    const bool ended = ec == net::error::eof;
    const bool refused = ec.category() == http::make_error_code(http::error::bad_version).category();
    const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (writeError_ && bytes.empty()) return fail("Send failure: " + writeError_.message(), false);
    if (!ended && !refused) return fail("Recv failure: " + ec.message(), false);
    HeadVerdict verdict = judgeBrokenHead(bytes, ended);
    if (!verdict.answered) return fail(std::move(verdict.cause), false);
    result_.status = verdict.status;
    result_.headers.clear();
    result_.moreHeaders.clear();
    for (const auto& [name, value] : verdict.fields) addField(name, value);
    result_.headersAt = Clock::now();
    result_.body.clear();
    finish(PlainHttpOutcome::Kind::answer);
  }

  // The first value of a name is the header; later ones are kept apart.
  void addField(std::string_view rawName, std::string_view value) {
    std::string name = canonicalHeaderKey(rawName);
    auto [it, inserted] = result_.headers.try_emplace(name, value);
    if (!inserted) result_.moreHeaders.emplace(std::move(name), value);
  }

  void redirect(int status, const std::string& location) {
    if (x_.maxRedirects >= 0 && redirects_ >= x_.maxRedirects) {
      return fail(fmt::format("Maximum ({}) redirects followed", x_.maxRedirects), false);
    }
    auto next = resolveLocation(x_.url, location);
    if (!next) return fail(next.error().message(), false);
    ++redirects_;
    closeSocket();  // its body is not read
    x_.url = std::move(*next);
    x_.method = x_.method.afterRedirect(status);
    auto where = whereOf(x_.url);
    if (!where) {
      result_.next = {x_.url, x_.method, curlCrossOrigin(x_.url)};
      return finish(PlainHttpOutcome::Kind::handOff);
    }
    crossOrigin_ = where->origin != firstOrigin_;
    where_ = std::move(*where);
    answeredBefore_ = false;
    beginHop();
  }

  // Whether curl, carrying on at `url`, must leave the credentials behind.
  bool curlCrossOrigin(const std::string& url) const {
    auto u = boost::urls::parse_uri(url);
    if (!u) return true;
    std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                       : std::string(u->encoded_host());
    std::string port = u->has_port() ? std::string(u->port()) : (asciiLower(u->scheme()) == "https" ? "443" : "80");
    return asciiLower(u->scheme()) + "://" + asciiLower(host) + ":" + port != firstOrigin_;
  }

  // ---- the answer's body ----

  void readBody() {
    if (parser_->is_done()) return answered(true);
    const std::size_t got = result_.body.size();
    const std::size_t room = x_.bodyLimit - std::min(x_.bodyLimit, got);
    if (room == 0) return answered(false);  // cut: the rest is not read
    std::size_t want = std::min(room, bodyStep);
    if (auto left = parser_->content_length_remaining()) want = std::min<std::size_t>(room, std::max<std::uint64_t>(*left, 1));
    result_.body.resize(got + want);
    bodyGot_ = got;
    bodyWant_ = want;
    auto& body = parser_->get().body();
    body.data = result_.body.data() + got;
    body.size = want;
    body.more = true;
    // Reads as large as what is still to come (up to a step), not the few
    // hundred bytes the buffer grows by on its own: one read per piece of a
    // large body instead of dozens.
    if (buffer_.capacity() - buffer_.size() < want) buffer_.reserve(buffer_.size() + std::min(want, bodyStep));
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), attempt = attempt_, got, want](error_code ec, std::size_t) {
                            if (self->finished_ || attempt != self->attempt_) return;
                            const std::size_t filled = want - self->parser_->get().body().size;
                            self->result_.body.resize(got + filled);
                            if (ec == http::error::need_buffer) ec = {};
                            // Once the head is in, a failure only ends the reading.
                            if (ec) return self->answered(false);
                            self->readBody();
                          });
  }

  void answered(bool whole) {
    const bool keep = whole && !x_.crowded && !writing_ && !writeError_ && parser_->keep_alive();
    if (keep) {
      ++attempt_;
      pool_.give(where_.key, std::move(socket_));
      socket_ = tcp::socket(ioc_);
    }
    finish(PlainHttpOutcome::Kind::answer);
  }

  void timedOut() {
    if (finished_) return;
    if (stage_ == Stage::body) {
      // The head arrived in time: an answer with what came of its body.
      result_.body.resize(bodyGot_ + (bodyWant_ - parser_->get().body().size));
      return answered(false);
    }
    const long ms = millisSince(hopStart_);
    if (stage_ == Stage::connecting) return fail(fmt::format("Connection timed out after {} milliseconds", ms), false);
    fail(fmt::format("Operation timed out after {} milliseconds with 0 bytes received", ms), false);
  }

  // ---- the end ----

  void fail(std::string cause, bool neverConnected) {
    result_.cause = std::move(cause);
    result_.connectionNeverMade = neverConnected;
    finish(PlainHttpOutcome::Kind::failure);
  }

  void finish(PlainHttpOutcome::Kind kind) {
    if (finished_) return;
    finished_ = true;
    if (starting_) {
      // Never from inside start(): the caller has not taken the transfer yet.
      closeSocket();
      net::post(ioc_, [self = shared_from_this(), kind] { self->deliver(kind); });
      return;
    }
    deliver(kind);
  }

  void deliver(PlainHttpOutcome::Kind kind) {
    closeSocket();
    timer_.cancel();
    parser_.reset();
    result_.kind = kind;
    result_.redirects = redirects_;
    if (kind != PlainHttpOutcome::Kind::answer) {
      result_.status = 0;
      result_.headers.clear();
      result_.moreHeaders.clear();
      result_.body.clear();
    }
    Done done = std::move(done_);  // null once abandoned
    if (done) done(std::move(result_));
  }

  void closeSocket() {
    error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }

  net::io_context& ioc_;
  PlainHttpPool& pool_;
  PlainHttpExchange x_;
  Done done_;
  Where where_;
  std::string firstOrigin_;
  tcp::socket socket_;
  net::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::string head_;
  PlainHttpOutcome result_;
  Clock::time_point hopStart_{};
  error_code writeError_;
  std::size_t bodyGot_ = 0;   // of the body read so far, before the read under way
  std::size_t bodyWant_ = 0;  // room given to the read under way
  std::uint32_t attempt_ = 0;  // handlers of an earlier connection find it changed
  long redirects_ = 0;
  Stage stage_ = Stage::connecting;
  bool reused_ = false;
  bool writing_ = false;
  bool answeredBefore_ = false;  // an interim answer came on this hop
  bool crossOrigin_ = false;
  bool starting_ = false;
  bool finished_ = false;
};

}  // namespace

bool servesPlainHTTP(std::string_view url) { return whereOf(url).has_value(); }

std::shared_ptr<PlainHttpTransfer> PlainHttpTransfer::start(net::io_context& ioc, PlainHttpPool& pool,
                                                            PlainHttpExchange exchange, Done done) {
  auto where = whereOf(exchange.url);
  if (!where) return nullptr;
  auto t = std::make_shared<Transfer>(ioc, pool, std::move(exchange), std::move(done), std::move(*where));
  t->begin();
  return t;
}

}  // namespace zv::forward
