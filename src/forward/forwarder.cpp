#include "forward/forwarder.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/headers.h"
#include "base/text.h"
#include "forward/in_flight_limit.h"
#include "forward/plain_http_pool.h"
#include "forward/plain_http_transfer.h"
#include "forward/redirect_hop.h"
#include "http/curl_multi_loop.h"
#include "http/http_client.h"

namespace zv::forward {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// curl looks for a reusable connection by walking every open connection to
// the host, so with thousands in flight each new transfer would cost a walk
// over all of them. Beyond this many transfers in flight, a transfer gets a
// connection of its own that is closed when it ends.
constexpr std::size_t reuseLimit = 256;
constexpr long crowdedBufferSize = 2048;
// With nothing in flight to free a descriptor, a refused one is tried again
// after this long.
constexpr auto descriptorRetry = std::chrono::milliseconds(100);
// A transfer whose turn comes with less time left than this fails as timed
// out while waiting: a request it could not see answered is not sent.
constexpr auto minimumTurn = std::chrono::milliseconds(50);
// Fairness between big and small: request bodies above `largeBody` take
// turns, at most `largeBodiesInFlight` bytes of them in flight toward local
// servers at once (and always at least one), while smaller requests pass
// them. A flood of 1 MiB webhooks then keeps the local server busy with a
// few at a time instead of all of them, and a small one behind them does not
// wait for every large body to be read first. No large body waits more than
// `largeTurnWait` for its turn, so that a local server that holds many
// large requests at once (and answers them all slowly) still gets them all
// well within their time limit.
constexpr std::size_t largeBody = 64 * 1024;
constexpr std::size_t largeBodiesInFlight = std::size_t{4} << 20;
constexpr auto largeTurnWait = std::chrono::seconds(1);
// Connections kept for the requests run on a caller's loop: few run there
// at once.
constexpr std::size_t laneKept = 16;

bool isRedirect(int status) { return status >= 300 && status < 400; }

// What only a transfer that curl makes needs: its handle and the answer as
// curl's callbacks hand it over. Made when curl takes the request, so that
// requests on the lean client (thousands held at once) do not carry it.
struct CurlPart {
  http::CurlMultiLoop::SocketTag sockets;  // its sockets are the loop's
  http::CurlEasy easy;
  http::CurlSlist headerList;
  char errorText[CURL_ERROR_SIZE] = {};
  std::size_t bodyLimit = 0;

  // The answer being received; a new status line (an interim answer or a
  // redirect hop) starts it afresh.
  int status = 0;
  bool inHeaders = false;
  bool hasLocation = false;
  std::optional<Clock::time_point> headersAt;
  std::map<std::string, std::string> headers;
  std::multimap<std::string, std::string> moreHeaders;  // repeated names' later values
  std::string* lastValue = nullptr;  // for folded header lines
  std::string body;
  bool bodyCut = false;

  // An answer that curl follows to its Location.
  bool followed() const { return isRedirect(status) && hasLocation; }
};

struct Transfer {
  ForwardRequest req;
  LocalForwarder::Completion done;
  Clock::time_point start;
  std::size_t bodyLimit = 0;
  std::uint64_t serial = 0;  // arrival order
  bool waited = false;       // it stood in the waiting line
  bool countedLarge = false;  // its body counts against the large bodies' budget
  bool built = false;         // sentHeaders are made

  std::string url;
  std::map<std::string, std::string> sentHeaders;
  // On the lean client while this is set; curl's part is made only for
  // what that client does not serve.
  std::shared_ptr<PlainHttpTransfer> lean;
  std::unique_ptr<CurlPart> curl;
  // A redirect the lean client handed to curl: where curl carries on, and
  // how many redirects were followed before it.
  std::optional<PlainHttpOutcome::Next> handedOff;
  long redirectsBefore = 0;

  std::string failureText(std::string_view cause) const {
    return fmt::format("{} {}: {}", http::requestOpName(req.method), goQuote(url.empty() ? req.target + req.path : url),
                       cause);
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<CurlPart*>(user);
  std::size_t n = size * count;
  http::AnswerHeadLine line = http::readAnswerHeadLine(std::string_view(data, n));
  using Kind = http::AnswerHeadLine::Kind;
  if (line.kind == Kind::status) {
    t->status = line.status;
    t->inHeaders = true;
    t->hasLocation = false;
    t->headersAt.reset();
    t->headers.clear();
    t->moreHeaders.clear();
    t->lastValue = nullptr;
    t->body.clear();
    t->bodyCut = false;
    return n;
  }
  if (!t->inHeaders) return n;  // trailers are not part of the answer's headers
  switch (line.kind) {
    case Kind::end:
      t->inHeaders = false;
      t->headersAt = Clock::now();
      break;
    case Kind::continuation:
      if (t->lastValue != nullptr && !line.value.empty()) {
        if (!t->lastValue->empty()) *t->lastValue += ' ';
        *t->lastValue += line.value;
      }
      break;
    case Kind::field: {
      t->lastValue = nullptr;
      std::string name = canonicalHeaderKey(line.name);
      if (name == "Location") t->hasLocation = true;
      auto [it, inserted] = t->headers.try_emplace(name, line.value);
      t->lastValue = inserted ? &it->second : &t->moreHeaders.emplace(std::move(name), line.value)->second;
      break;
    }
    default:
      t->lastValue = nullptr;
      break;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<CurlPart*>(user);
  std::size_t n = size * count;
  if (t->followed()) return n;  // never part of the answer
  std::size_t room = t->bodyLimit - std::min(t->bodyLimit, t->body.size());
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  // The rest is not read: ending the transfer here is not a failure.
  t->body.append(data, room);
  t->bodyCut = true;
  return 0;
}

// What the lean client's outcome (an answer or a failure) means.
ForwardResult leanResult(const Transfer& t, PlainHttpOutcome o) {
  ForwardResult result;
  if (o.kind == PlainHttpOutcome::Kind::answer) {
    result.outcome = ForwardResult::Outcome::response;
    result.status = o.status;
    result.headers = std::move(o.headers);
    result.moreHeaders = std::move(o.moreHeaders);
    result.body = std::move(o.body);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(o.headersAt - t.start);
  } else {
    result.outcome = ForwardResult::Outcome::noResponse;
    result.refused = o.connectionNeverMade;
    result.error = t.failureText(o.cause);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.start);
  }
  return result;
}

}  // namespace

// Admission and the transfers' set-up and answers; curl's sockets and
// timers are the loop's.
struct LocalForwarder::Impl {
  Options options;
  http::CurlMultiLoop loop{[this](CURL* easy, CURLcode rc) { finish(easy, rc); }};

  // Only touched on the forwarding thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> leanActive;  // on the lean client
  PlainHttpPool pool{reuseLimit};  // the lean client's kept connections
  std::unordered_map<std::string, TargetInfo> targets;
  RequestURLs urls;
  std::unordered_map<std::string, bool> leanTargets;  // by target: served by the lean client
  InFlightLimit limit{0, std::nullopt};
  // Not started yet for want of a free slot or descriptor; arrival order.
  std::deque<std::unique_ptr<Transfer>> waitingLine;
  // Large bodies waiting for their turn (see largeBodiesInFlight); arrival order.
  std::deque<std::unique_ptr<Transfer>> largeLine;
  std::size_t largeBytes = 0;  // bodies of the large transfers that have their turn
  net::steady_timer waitTimer{loop.context()};  // the first waiting transfer's time limit
  bool waitTimerWaiting = false;
  net::steady_timer retryTimer{loop.context()};
  std::uint64_t nextSerial = 0;

  // Requests run on a caller's own loop (see submitOn), with their own kept
  // connections: touched only on that loop's thread.
  struct Lane {
    net::io_context* ioc = nullptr;
    PlainHttpPool pool{laneKept};
    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
    std::unordered_map<std::string, std::optional<TargetInfo>> targets;  // nothing: not the lean client's
    RequestURLs urls;
  };
  Lane lane;

  std::size_t inFlight() const { return active.size() + leanActive.size(); }
  void start(std::unique_ptr<Transfer> t);
  void launch(std::unique_ptr<Transfer> t);
  bool launchLean(std::unique_ptr<Transfer>& t, const TargetInfo& target);
  PlainHttpExchange leanExchange(const Transfer& t) const;
  void finishLean(Transfer* raw, PlainHttpOutcome outcome);
  void enqueue(std::unique_ptr<Transfer> t);
  bool startHere(net::io_context& ioc, std::unique_ptr<Transfer>& t);
  void finishHere(Transfer* raw, PlainHttpOutcome outcome);
  void takeOver(std::unique_ptr<Transfer> t);
  void waitForDescriptor(std::unique_ptr<Transfer> t);
  void wait(std::unique_ptr<Transfer> t);
  void pump();
  void admitLarge();
  void armWaitTimer();
  void expireWaiting();
  bool retryWithoutDescriptor(CURL* easy, CURLcode rc, const Transfer& t);
  static bool connectionNeverMade(CURL* easy, CURLcode rc, const Transfer& t);
  Result<void> setUp(Transfer& t, const TargetInfo& target, bool crowded);
  Result<void> applyLocalTLS(CURL* h);
  static CURLcode addTrustedCAs(CURL* easy, void* sslContext, void* user);
  void finish(CURL* easy, CURLcode rc);
  void complete(Transfer& t, ForwardResult result);
  const TargetInfo& target(const std::string& base);
  void abandonAll();
};

const TargetInfo& LocalForwarder::Impl::target(const std::string& base) {
  auto it = targets.find(base);
  if (it == targets.end()) it = targets.emplace(base, targetInfo(base)).first;
  return it->second;
}

void LocalForwarder::Impl::complete(Transfer& t, ForwardResult result) {
  if (t.countedLarge) {
    largeBytes -= t.req.body.size();
    t.countedLarge = false;
  }
  if (!t.done) return;
  // The transfer ends here: what it sent goes back with its outcome.
  result.request = std::move(t.req);
  result.url = t.url;
  result.sentHeaders = std::move(t.sentHeaders);
  try {
    t.done(std::move(result));
  } catch (...) {
    // A completion that throws must not take the forwarding thread down.
  }
}

CURLcode LocalForwarder::Impl::addTrustedCAs(CURL*, void* sslContext, void* user) {
  static_cast<const TrustedCAs*>(user)->addTo(sslContext);
  return CURLE_OK;
}

// Verification of local https targets as the user chose it; the shared
// settings verify against the system's store.
Result<void> LocalForwarder::Impl::applyLocalTLS(CURL* h) {
  if (options.insecureTLS) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    return {};
  }
  if (!options.extraCAs) return {};
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::addTrustedCAs) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, options.extraCAs.get()) != CURLE_OK) {
    return fail("this build's TLS library cannot add trusted certificates");
  }
  return {};
}

Result<void> LocalForwarder::Impl::setUp(Transfer& t, const TargetInfo& target, bool crowded) {
  const ForwardRequest& req = t.req;

  // A transfer the lean client handed over carries on where its redirect
  // led, as curl would have gone on from there.
  HopMethod method = t.handedOff ? t.handedOff->method : HopMethod::of(req.method, sendsBody(req));
  const std::string& url = t.handedOff ? t.handedOff->url : t.url;
  const bool withBody = method.withBody();
  t.curl = std::make_unique<CurlPart>();
  CurlPart& c = *t.curl;
  c.bodyLimit = t.bodyLimit;
  if (t.handedOff && t.handedOff->crossOrigin) {
    auto kept = t.sentHeaders;
    std::erase_if(kept, [](const auto& h) { return h.first == "Authorization" || h.first == "Cookie"; });
    c.headerList = http::curlListOf(curlHeaderLines(kept, withBody));
  } else {
    c.headerList = http::curlListOf(curlHeaderLines(t.sentHeaders, withBody));
  }
  if (!c.headerList) return fail(t.failureText("out of memory"));

  c.easy.reset(curl_easy_init());
  if (!c.easy) return fail(t.failureText("cannot start a transfer"));
  CURL* h = c.easy.get();
  http::applyCommonOptions(h, url, options.timeout, target.proxy);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS,
                   options.maxRedirects < 0 ? -1L : std::max(0L, options.maxRedirects - t.redirectsBefore));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto tls = applyLocalTLS(h); !tls) return fail(t.failureText(tls.error().message()));
  loop.openSocketsHere(h, c.sockets);
  if (crowded) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Thousands held at once: a small receive buffer each keeps memory
    // bounded (answers are cut at 64 KiB anyway).
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, crowdedBufferSize);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headerList.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);

  // curl picks the request line's method itself for GET, POST and HEAD,
  // which keeps its redirect handling right; any other text goes as given.
  switch (method.mode) {
    case HopMethod::Mode::head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case HopMethod::Mode::post:
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      break;
    case HopMethod::Mode::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
  }
  if (method.custom) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.custom->c_str());
  return {};
}

void LocalForwarder::Impl::start(std::unique_ptr<Transfer> t) {
  ForwardResult result;
  if (!isHeaderToken(t->req.method)) {
    result.error = fmt::format("invalid method {}", goQuote(t->req.method));
    result.unsendable = result.error;
    complete(*t, std::move(result));
    return;
  }
  if (!loop.running()) return;  // stopped meanwhile
  auto url = urls.of(t->req, target(t->req.target));
  if (!url) {
    result.error = url.error().message();
    result.unsendable = result.error;
    complete(*t, std::move(result));
    return;
  }
  t->url = std::move(*url);
  t->serial = nextSerial++;
  if (t->req.body.size() > largeBody) {
    t->waited = !largeLine.empty() || (largeBytes > 0 && largeBytes + t->req.body.size() > largeBodiesInFlight);
    largeLine.push_back(std::move(t));
    admitLarge();
    armWaitTimer();
    return;
  }
  // Nobody overtakes a transfer that is already queued.
  if (waitingLine.empty() && limit.allows(inFlight())) return launch(std::move(t));
  wait(std::move(t));
}

// Large bodies whose turn has come go on as any other transfer: while they
// fit the budget, or once they have waited their longest.
void LocalForwarder::Impl::admitLarge() {
  while (!largeLine.empty() && loop.running()) {
    Transfer& next = *largeLine.front();
    const bool fits = largeBytes == 0 || largeBytes + next.req.body.size() <= largeBodiesInFlight;
    if (!fits && Clock::now() - next.start < largeTurnWait) break;
    std::unique_ptr<Transfer> t = std::move(largeLine.front());
    largeLine.pop_front();
    t->countedLarge = true;
    largeBytes += t->req.body.size();
    if (waitingLine.empty() && limit.allows(inFlight())) {
      launch(std::move(t));
    } else {
      wait(std::move(t));
    }
  }
}

// The curl handle is made only now: thousands waiting cost their requests,
// not their handles.
void LocalForwarder::Impl::launch(std::unique_ptr<Transfer> t) {
  ForwardResult result;
  result.outcome = ForwardResult::Outcome::noResponse;
  const auto waited = Clock::now() - t->start;
  // A transfer the lean client hands over is under way already: what is
  // left of its time is curl's to keep.
  if (!t->handedOff && (waited >= options.timeout || (t->waited && options.timeout - waited < minimumTurn))) {
    result.error = t->failureText(
        fmt::format("timed out after {} waiting for {}", formatDuration(options.timeout), limit.waitingFor()));
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    complete(*t, std::move(result));
    return;
  }
  if (!t->built) {
    // A header no server may be sent fails the request before it is made.
    auto headers = requestHeaders(t->req, options.extraHeaders);
    if (!headers) {
      result.error = t->failureText(headers.error().message());
      result.unsendable = headers.error().message();
      result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
      complete(*t, std::move(result));
      return;
    }
    t->sentHeaders = std::move(*headers);
    t->built = true;
  }
  if (!t->curl) {
    if (!t->handedOff && launchLean(t, target(t->req.target))) return;
    if (auto ok = setUp(*t, target(t->req.target), inFlight() >= reuseLimit); !ok) {
      result.error = ok.error().message();
      result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
      complete(*t, std::move(result));
      return;
    }
  }
  CURL* easy = t->curl->easy.get();
  // The wait counted against the time limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout - waited);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  t->curl->errorText[0] = '\0';
  t->curl->sockets.outOfDescriptors = false;
  if (!loop.add(easy)) {
    result.error = t->failureText("cannot start a transfer");
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    complete(*t, std::move(result));
    return;
  }
  active.emplace(easy, std::move(t));
}

// Plain http without a proxy goes through the lean client; it declines a
// URL it does not serve, and curl takes the request.
// What the lean client is given of a transfer whose URL and headers are built.
PlainHttpExchange LocalForwarder::Impl::leanExchange(const Transfer& t) const {
  PlainHttpExchange x;
  x.method = HopMethod::of(t.req.method, sendsBody(t.req));
  x.url = t.url;
  x.headers = &t.sentHeaders;
  x.body = t.req.body;
  x.bodyLimit = t.bodyLimit;
  x.maxRedirects = options.maxRedirects;
  x.deadline = t.start + options.timeout;
  return x;
}

bool LocalForwarder::Impl::launchLean(std::unique_ptr<Transfer>& t, const TargetInfo& info) {
  if (!options.plainHTTP) return false;
  auto known = leanTargets.find(t->req.target);
  if (known == leanTargets.end()) {
    const bool serves = info.reach && info.proxy.empty() && servesPlainHTTP(t->req.target);
    known = leanTargets.emplace(t->req.target, serves).first;
  }
  if (!known->second) return false;
  PlainHttpExchange x = leanExchange(*t);
  x.crowded = inFlight() >= reuseLimit;
  Transfer* raw = t.get();
  auto lean = PlainHttpTransfer::start(loop.context(), pool, std::move(x),
                                       [this, raw](PlainHttpOutcome o) { finishLean(raw, std::move(o)); });
  if (!lean) return false;
  raw->lean = std::move(lean);
  leanActive.emplace(raw, std::move(t));
  return true;
}

void LocalForwarder::Impl::finishLean(Transfer* raw, PlainHttpOutcome o) {
  auto it = leanActive.find(raw);
  if (it == leanActive.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  leanActive.erase(it);
  t->lean.reset();
  using Kind = PlainHttpOutcome::Kind;
  if (o.kind == Kind::outOfDescriptors) return waitForDescriptor(std::move(t));
  if (o.kind == Kind::handOff) {
    // Still in flight, now on curl.
    t->redirectsBefore = o.redirects;
    t->handedOff = std::move(o.next);
    return launch(std::move(t));
  }
  complete(*t, leanResult(*t, std::move(o)));
  limit.ended();
  pump();
}

void LocalForwarder::Impl::enqueue(std::unique_ptr<Transfer> t) {
  // Dropped unstarted, completion and all, if the loop stops first.
  loop.post([this, t = std::move(t)]() mutable { start(std::move(t)); });
}

// A small request to a target the lean client serves, with nothing in the
// way (no limit of the user's, no large body's turn, nothing wrong with it
// that the forwarding thread would report), starts on `ioc` at once.
// Otherwise `t` is left as it was, for the forwarding thread.
bool LocalForwarder::Impl::startHere(net::io_context& ioc, std::unique_ptr<Transfer>& t) {
  if (!options.plainHTTP || options.maxInFlight != 0 || t->req.body.size() > largeBody || !loop.running()) return false;
  if (lane.ioc != nullptr && lane.ioc != &ioc) return false;
  if (!isHeaderToken(t->req.method)) return false;
  auto known = lane.targets.find(t->req.target);
  if (known == lane.targets.end()) {
    TargetInfo info = targetInfo(t->req.target);
    std::optional<TargetInfo> served;
    if (info.reach && info.proxy.empty() && servesPlainHTTP(t->req.target)) served = std::move(info);
    known = lane.targets.emplace(t->req.target, std::move(served)).first;
  }
  if (!known->second) return false;
  auto url = lane.urls.of(t->req, *known->second);
  if (!url) return false;
  auto headers = requestHeaders(t->req, options.extraHeaders);
  if (!headers) return false;
  t->url = std::move(*url);
  t->sentHeaders = std::move(*headers);
  t->built = true;
  PlainHttpExchange x = leanExchange(*t);
  lane.ioc = &ioc;
  Transfer* raw = t.get();
  auto lean =
      PlainHttpTransfer::start(ioc, lane.pool, std::move(x), [this, raw](PlainHttpOutcome o) { finishHere(raw, std::move(o)); });
  if (!lean) return false;
  raw->lean = std::move(lean);
  lane.active.emplace(raw, std::move(t));
  return true;
}

void LocalForwarder::Impl::finishHere(Transfer* raw, PlainHttpOutcome o) {
  auto it = lane.active.find(raw);
  if (it == lane.active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  lane.active.erase(it);
  t->lean.reset();
  using Kind = PlainHttpOutcome::Kind;
  if (o.kind == Kind::outOfDescriptors) {
    // Nothing was sent: it waits for a descriptor as any other does.
    lane.pool.clear();
    return enqueue(std::move(t));
  }
  if (o.kind == Kind::handOff) {
    t->redirectsBefore = o.redirects;
    t->handedOff = std::move(o.next);
    loop.post([this, t = std::move(t)]() mutable { takeOver(std::move(t)); });
    return;
  }
  complete(*t, leanResult(*t, std::move(o)));
}

// A transfer under way on a caller's loop that curl carries on.
void LocalForwarder::Impl::takeOver(std::unique_ptr<Transfer> t) {
  t->serial = nextSerial++;
  if (waitingLine.empty() && limit.allows(inFlight())) return launch(std::move(t));
  wait(std::move(t));
}

// A transfer that found no descriptor for its connection, before anything
// was sent, waits for one instead of failing.
void LocalForwarder::Impl::waitForDescriptor(std::unique_ptr<Transfer> t) {
  limit.refused(inFlight());
  wait(std::move(t));
  if (inFlight() == 0) {
    // Nothing of ours will free one: try again shortly.
    retryTimer.expires_after(descriptorRetry);
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && loop.running()) pump();
    });
  }
}

void LocalForwarder::Impl::wait(std::unique_ptr<Transfer> t) {
  // In arrival order; one sent back for want of a descriptor arrived before
  // every transfer still queued.
  t->waited = true;
  auto at = std::upper_bound(waitingLine.begin(), waitingLine.end(), t->serial,
                             [](std::uint64_t serial, const auto& other) { return serial < other->serial; });
  waitingLine.insert(at, std::move(t));
  armWaitTimer();
}

void LocalForwarder::Impl::pump() {
  while (!waitingLine.empty() && limit.allows(inFlight())) {
    std::unique_ptr<Transfer> t = std::move(waitingLine.front());
    waitingLine.pop_front();
    launch(std::move(t));
  }
  admitLarge();
  armWaitTimer();
}

// One timer, for the first waiting transfer: the others arrived later. It is
// moved only when a sooner time is due, like curl's own timer.
void LocalForwarder::Impl::armWaitTimer() {
  if ((waitingLine.empty() && largeLine.empty()) || !loop.running()) return;
  // The first waiting transfer's time limit, or the first large body's turn.
  auto due = Clock::time_point::max();
  if (!waitingLine.empty()) due = waitingLine.front()->start + options.timeout;
  if (!largeLine.empty()) {
    const Clock::duration turn = std::min<Clock::duration>(largeTurnWait, options.timeout);
    due = std::min(due, largeLine.front()->start + turn);
  }
  if (waitTimerWaiting && waitTimer.expiry() <= due) return;
  waitTimerWaiting = true;
  waitTimer.expires_at(due);
  waitTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted) return;  // moved sooner, or stopped
    waitTimerWaiting = false;
    expireWaiting();
  });
}

void LocalForwarder::Impl::expireWaiting() {
  const auto now = Clock::now();
  while (!waitingLine.empty() && waitingLine.front()->start + options.timeout <= now) {
    std::unique_ptr<Transfer> t = std::move(waitingLine.front());
    waitingLine.pop_front();
    launch(std::move(t));  // fails it with the waiting text
  }
  while (!largeLine.empty() && largeLine.front()->start + options.timeout <= now) {
    std::unique_ptr<Transfer> t = std::move(largeLine.front());
    largeLine.pop_front();
    ForwardResult result;
    result.outcome = ForwardResult::Outcome::noResponse;
    result.error = t->failureText(fmt::format("timed out after {} waiting for its turn among large request bodies",
                                              formatDuration(options.timeout)));
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->start);
    complete(*t, std::move(result));
  }
  admitLarge();
  armWaitTimer();
}

// A transfer whose connection could not be made for want of a descriptor,
// before anything was sent, goes back to wait instead of failing.
bool LocalForwarder::Impl::retryWithoutDescriptor(CURL* easy, CURLcode rc, const Transfer& t) {
  if (t.handedOff || !t.curl->sockets.outOfDescriptors || rc != CURLE_COULDNT_CONNECT || t.curl->status != 0) {
    return false;
  }
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects == 0;
}

// No connection was made on the first hop: nothing of the request left.
// After a redirect the first server has had the request already.
bool LocalForwarder::Impl::connectionNeverMade(CURL* easy, CURLcode rc, const Transfer& t) {
  if (rc != CURLE_COULDNT_CONNECT || t.curl->status != 0) return false;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects == 0;
}

void LocalForwarder::Impl::finish(CURL* easy, CURLcode rc) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  loop.remove(easy);

  if (retryWithoutDescriptor(easy, rc, *t)) {
    t->curl.reset();  // made afresh for its next turn, on whichever client serves it
    return waitForDescriptor(std::move(t));
  }

  ForwardResult result;
  // Once the final answer's headers are in, a failure while reading its body
  // only ends the reading.
  bool answered = rc == CURLE_OK || t->curl->bodyCut ||
                  (t->curl->headersAt.has_value() && t->curl->status >= 200 && !t->curl->followed());
  if (answered && t->curl->status > 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.outcome = ForwardResult::Outcome::response;
    result.status = status > 0 ? static_cast<int>(status) : t->curl->status;
    result.headers = std::move(t->curl->headers);
    result.moreHeaders = std::move(t->curl->moreHeaders);
    result.body = std::move(t->curl->body);
    result.duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(t->curl->headersAt.value_or(Clock::now()) - t->start);
  } else {
    result.outcome = ForwardResult::Outcome::noResponse;
    result.refused = !t->handedOff && connectionNeverMade(easy, rc, *t);
    std::string cause = t->curl->errorText[0] != '\0' ? std::string(t->curl->errorText) : curl_easy_strerror(rc);
    if (rc == CURLE_OK) cause = "no answer from the server";
    // curl counted from where the lean client handed it the transfer.
    if (rc == CURLE_TOO_MANY_REDIRECTS && t->handedOff) {
      cause = fmt::format("Maximum ({}) redirects followed", options.maxRedirects);
    }
    result.error = t->failureText(cause);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
  }
  complete(*t, std::move(result));
  limit.ended();
  pump();
}

// The last thing on the forwarding thread before the loop shuts down.
void LocalForwarder::Impl::abandonAll() {
  for (auto& [easy, t] : active) loop.remove(easy);
  active.clear();
  for (auto& [raw, t] : leanActive) t->lean->abandon();
  leanActive.clear();
  pool.clear();
  waitingLine.clear();
  largeLine.clear();
  waitTimer.cancel();
  retryTimer.cancel();
}

LocalForwarder::LocalForwarder() : LocalForwarder(Options{}) {}

LocalForwarder::LocalForwarder(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->limit = InFlightLimit::forThisProcess(options.maxInFlight);
  // Connections kept for reuse hold descriptors too.
  if (auto budget = impl_->limit.descriptorBudget(); budget && impl_->loop.running()) {
    curl_multi_setopt(impl_->loop.multi(), CURLMOPT_MAXCONNECTS, static_cast<long>(std::min(*budget, reuseLimit)));
    impl_->pool = PlainHttpPool(std::min(*budget, reuseLimit));
  }
}

LocalForwarder::~LocalForwarder() { stop(); }

void LocalForwarder::submit(ForwardRequest request, Completion done) {
  submit(std::move(request), std::move(done), Clock::now());
}

void LocalForwarder::submit(ForwardRequest request, Completion done, std::chrono::steady_clock::time_point startedAt) {
  if (!impl_->loop.running()) return;
  auto t = std::make_unique<Transfer>();
  t->req = std::move(request);
  t->done = std::move(done);
  t->start = startedAt;
  t->bodyLimit = impl_->options.bodyLimit;
  impl_->enqueue(std::move(t));
}

void LocalForwarder::submitOn(net::io_context& ioc, ForwardRequest request, Completion done) {
  if (!impl_->loop.running()) return;
  auto t = std::make_unique<Transfer>();
  t->req = std::move(request);
  t->done = std::move(done);
  t->start = Clock::now();
  t->bodyLimit = impl_->options.bodyLimit;
  if (!impl_->startHere(ioc, t)) impl_->enqueue(std::move(t));
}

std::size_t LocalForwarder::runningOn(net::io_context&) const { return impl_->lane.active.size(); }

void LocalForwarder::endOn(net::io_context& ioc) {
  auto& lane = impl_->lane;
  if (lane.ioc != &ioc) return;
  for (auto& [raw, t] : lane.active) t->lean->abandon();
  lane.active.clear();
  lane.pool.clear();
  lane.ioc = nullptr;
}

void LocalForwarder::stop() {
  impl_->loop.stop([impl = impl_.get()] { impl->abandonAll(); });
}

}  // namespace zv::forward
