#include "forward/forwarder.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/headers.h"
#include "base/text.h"
#include "forward/in_flight_limit.h"
#include "http/http_client.h"

namespace zv::forward {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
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

// A socket of curl's, watched on the forwarding thread's event loop.
struct WatchedSocket {
  WatchedSocket(net::io_context& ioc, std::uint64_t serial) : socket(ioc), id(serial) {}
  tcp::socket socket;
  std::uint64_t id;       // tells a socket apart from a later one with the same descriptor
  bool borrowed = false;  // opened by curl itself: released, never closed, here
  int wanted = 0;         // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool waitingRead = false;
  bool waitingWrite = false;
};

bool isRedirect(int status) { return status >= 300 && status < 400; }

bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

struct Transfer {
  ForwardRequest req;
  LocalForwarder::Completion done;
  Clock::time_point start;
  std::size_t bodyLimit = 0;
  std::uint64_t serial = 0;  // arrival order
  void* owner = nullptr;     // the forwarder, for the socket callback
  bool outOfDescriptors = false;  // a socket of this transfer could not be opened for want of one
  bool waited = false;            // it stood in the waiting line

  std::string url;
  std::map<std::string, std::string> sentHeaders;
  http::CurlEasy easy;
  http::CurlSlist headerList;
  char errorText[CURL_ERROR_SIZE] = {};

  // The answer being received; a new status line (an interim answer or a
  // redirect hop) starts it afresh.
  int status = 0;
  bool inHeaders = false;
  bool hasLocation = false;
  std::optional<Clock::time_point> headersAt;
  std::map<std::string, std::string> headers;
  std::string* lastValue = nullptr;  // for folded header lines
  std::string body;
  bool bodyCut = false;

  // An answer that curl follows to its Location.
  bool followed() const { return isRedirect(status) && hasLocation; }

  std::string failureText(std::string_view cause) const {
    return fmt::format("{} {}: {}", http::requestOpName(req.method), goQuote(url.empty() ? req.target + req.path : url),
                       cause);
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  http::AnswerHeadLine line = http::readAnswerHeadLine(std::string_view(data, n));
  using Kind = http::AnswerHeadLine::Kind;
  if (line.kind == Kind::status) {
    t->status = line.status;
    t->inHeaders = true;
    t->hasLocation = false;
    t->headersAt.reset();
    t->headers.clear();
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
      auto [it, inserted] = t->headers.try_emplace(std::move(name), line.value);
      if (inserted) t->lastValue = &it->second;
      break;
    }
    default:
      t->lastValue = nullptr;
      break;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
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

}  // namespace

// Event-driven: curl tells which sockets to watch and when its next timeout
// is due, and only transfers whose sockets are ready are worked on, so the
// cost of an arrival does not grow with the number in flight.
struct LocalForwarder::Impl {
  Options options;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning{ioc.get_executor()};
  net::steady_timer timer{ioc};
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex stopMu;  // one stop at a time
  std::atomic<bool> stopped{false};

  // Only touched on the forwarding thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::unordered_map<curl_socket_t, std::unique_ptr<WatchedSocket>> sockets;
  std::unordered_map<std::string, TargetInfo> targets;
  InFlightLimit limit{0, std::nullopt};
  // Not started yet for want of a free slot or descriptor; arrival order.
  std::deque<std::unique_ptr<Transfer>> waitingLine;
  net::steady_timer waitTimer{ioc};  // the first waiting transfer's time limit
  bool waitTimerWaiting = false;
  net::steady_timer retryTimer{ioc};
  std::uint64_t nextSerial = 0;
  std::uint64_t nextSocketID = 0;
  Clock::time_point timeoutAt = Clock::time_point::max();  // when curl wants its timeout action
  bool timerWaiting = false;

  void start(std::unique_ptr<Transfer> t);
  void launch(std::unique_ptr<Transfer> t);
  void wait(std::unique_ptr<Transfer> t);
  void pump();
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

  void act(curl_socket_t fd, int events);
  void collectFinished();
  void watch(curl_socket_t fd, WatchedSocket& w);
  void ready(curl_socket_t fd, std::uint64_t id, bool read, const boost::system::error_code& ec);
  void shutdown();

  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* user, curl_socket_t fd);
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* user);
  void scheduleTimeout(long timeoutMs);
  void armTimer();
};

const TargetInfo& LocalForwarder::Impl::target(const std::string& base) {
  auto it = targets.find(base);
  if (it == targets.end()) it = targets.emplace(base, targetInfo(base)).first;
  return it->second;
}

void LocalForwarder::Impl::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  collectFinished();
}

void LocalForwarder::Impl::collectFinished() {
  // Read every message before removing any handle: curl searches its
  // message queue on each removal.
  std::vector<std::pair<CURL*, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
  }
  for (auto [easy, rc] : done) finish(easy, rc);
}

void LocalForwarder::Impl::watch(curl_socket_t fd, WatchedSocket& w) {
  auto arm = [&](bool read) {
    bool& waiting = read ? w.waitingRead : w.waitingWrite;
    if (waiting || (w.wanted & (read ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    waiting = true;
    w.socket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                        [this, fd, id = w.id, read](const boost::system::error_code& ec) { ready(fd, id, read, ec); });
  };
  arm(true);
  arm(false);
}

void LocalForwarder::Impl::ready(curl_socket_t fd, std::uint64_t id, bool read, const boost::system::error_code& ec) {
  auto it = sockets.find(fd);
  if (it == sockets.end() || it->second->id != id) return;  // closed meanwhile
  (read ? it->second->waitingRead : it->second->waitingWrite) = false;
  if (!ec) {
    act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    it = sockets.find(fd);
    if (it == sockets.end() || it->second->id != id) return;
  } else if (ec != net::error::operation_aborted) {
    act(fd, CURL_CSELECT_ERR);
    it = sockets.find(fd);
    if (it == sockets.end() || it->second->id != id) return;
  }
  watch(fd, *it->second);
}

curl_socket_t LocalForwarder::Impl::openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  auto* impl = static_cast<Impl*>(t->owner);
  if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  auto w = std::make_unique<WatchedSocket>(impl->ioc, impl->nextSocketID++);
  boost::system::error_code ec;
  // Fails cleanly, for this transfer only, when descriptors run out; the
  // transfer then waits for one (see finish).
  w->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
  if (ec) {
    if (isOutOfDescriptors(ec)) t->outOfDescriptors = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = w->socket.native_handle();
  impl->sockets[fd] = std::move(w);
  return fd;
}

int LocalForwarder::Impl::closeSocket(void* user, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(user);
  impl->sockets.erase(fd);  // closes it
  return 0;
}

int LocalForwarder::Impl::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* impl = static_cast<Impl*>(user);
  auto it = impl->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == impl->sockets.end()) return 0;
    boost::system::error_code ignored;
    it->second->wanted = 0;
    it->second->socket.cancel(ignored);
    if (it->second->borrowed) {
      (void)it->second->socket.release(ignored);
      impl->sockets.erase(it);
    }
    return 0;
  }
  if (it == impl->sockets.end()) {
    // A socket curl opened itself (its name resolver's, say): watched, but
    // left to curl to close.
    auto w = std::make_unique<WatchedSocket>(impl->ioc, impl->nextSocketID++);
    boost::system::error_code ec;
    w->socket.assign(tcp::v4(), fd, ec);
    if (ec) return -1;
    w->borrowed = true;
    it = impl->sockets.emplace(fd, std::move(w)).first;
  }
  it->second->wanted = what;
  impl->watch(fd, *it->second);
  return 0;
}

int LocalForwarder::Impl::onTimer(CURLM*, long timeoutMs, void* user) {
  static_cast<Impl*>(user)->scheduleTimeout(timeoutMs);
  return 0;
}

// curl moves its timeout with nearly every transfer that starts or ends, and
// moving the timer costs a system call each time. So the timer moves only
// when curl's time comes sooner than it fires; a timer that fires early is
// moved on to the time curl asked for last.
void LocalForwarder::Impl::scheduleTimeout(long timeoutMs) {
  if (timeoutMs < 0) {
    timeoutAt = Clock::time_point::max();
    return;
  }
  if (timeoutMs == 0) {
    // At once, but not from inside curl's own call.
    timeoutAt = Clock::time_point::max();
    net::post(ioc, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    return;
  }
  timeoutAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (timerWaiting && timer.expiry() <= timeoutAt) return;
  armTimer();
}

void LocalForwarder::Impl::armTimer() {
  timerWaiting = true;
  timer.expires_at(timeoutAt);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted) return;  // moved sooner, or stopped
    timerWaiting = false;
    if (timeoutAt == Clock::time_point::max()) return;
    if (Clock::now() < timeoutAt) return armTimer();
    timeoutAt = Clock::time_point::max();
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void LocalForwarder::Impl::complete(Transfer& t, ForwardResult result) {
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

  auto headers = requestHeaders(req, options.extraHeaders);
  if (!headers) return fail(t.failureText(headers.error().message()));
  const bool head = req.method == "HEAD";
  const bool withBody = sendsBody(req);

  t.headerList = http::curlListOf(curlHeaderLines(*headers, withBody));
  if (!t.headerList) return fail(t.failureText("out of memory"));
  t.sentHeaders = std::move(*headers);

  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail(t.failureText("cannot start a transfer"));
  CURL* h = t.easy.get();
  http::applyCommonOptions(h, t.url, options.timeout, target.proxy);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto tls = applyLocalTLS(h); !tls) return fail(t.failureText(tls.error().message()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  if (crowded) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Thousands held at once: a small receive buffer each keeps memory
    // bounded (answers are cut at 64 KiB anyway).
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, crowdedBufferSize);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // curl picks the request line's method itself for GET, POST and HEAD,
  // which keeps its redirect handling right; any other text goes as given.
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

void LocalForwarder::Impl::start(std::unique_ptr<Transfer> t) {
  ForwardResult result;
  if (!isHeaderToken(t->req.method)) {
    result.error = fmt::format("invalid method {}", goQuote(t->req.method));
    complete(*t, std::move(result));
    return;
  }
  if (multi == nullptr) return;  // stopped meanwhile
  auto url = requestURL(t->req, target(t->req.target));
  if (!url) {
    result.error = url.error().message();
    complete(*t, std::move(result));
    return;
  }
  t->url = std::move(*url);
  t->serial = nextSerial++;
  t->owner = this;
  // Nobody overtakes a transfer that is already queued.
  if (waitingLine.empty() && limit.allows(active.size())) return launch(std::move(t));
  wait(std::move(t));
}

// The curl handle is made only now: thousands waiting cost their requests,
// not their handles.
void LocalForwarder::Impl::launch(std::unique_ptr<Transfer> t) {
  ForwardResult result;
  result.outcome = ForwardResult::Outcome::noResponse;
  const auto waited = Clock::now() - t->start;
  if (waited >= options.timeout || (t->waited && options.timeout - waited < minimumTurn)) {
    result.error = t->failureText(
        fmt::format("timed out after {} waiting for {}", formatDuration(options.timeout), limit.waitingFor()));
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    complete(*t, std::move(result));
    return;
  }
  if (!t->easy) {
    if (auto ok = setUp(*t, target(t->req.target), active.size() >= reuseLimit); !ok) {
      result.error = ok.error().message();
      result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
      complete(*t, std::move(result));
      return;
    }
  }
  CURL* easy = t->easy.get();
  // The wait counted against the time limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout - waited);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  t->errorText[0] = '\0';
  t->outOfDescriptors = false;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    result.error = t->failureText("cannot start a transfer");
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    complete(*t, std::move(result));
    return;
  }
  active.emplace(easy, std::move(t));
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
  while (!waitingLine.empty() && limit.allows(active.size())) {
    std::unique_ptr<Transfer> t = std::move(waitingLine.front());
    waitingLine.pop_front();
    launch(std::move(t));
  }
  armWaitTimer();
}

// One timer, for the first waiting transfer: the others arrived later. It is
// moved only when a sooner time is due, like curl's own timer.
void LocalForwarder::Impl::armWaitTimer() {
  if (waitingLine.empty() || multi == nullptr) return;
  const auto due = waitingLine.front()->start + options.timeout;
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
  armWaitTimer();
}

// A transfer whose connection could not be made for want of a descriptor,
// before anything was sent, goes back to wait instead of failing.
bool LocalForwarder::Impl::retryWithoutDescriptor(CURL* easy, CURLcode rc, const Transfer& t) {
  if (!t.outOfDescriptors || rc != CURLE_COULDNT_CONNECT || t.status != 0) return false;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects == 0;
}

// No connection was made on the first hop: nothing of the request left.
// After a redirect the first server has had the request already.
bool LocalForwarder::Impl::connectionNeverMade(CURL* easy, CURLcode rc, const Transfer& t) {
  if (rc != CURLE_COULDNT_CONNECT || t.status != 0) return false;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects == 0;
}

void LocalForwarder::Impl::finish(CURL* easy, CURLcode rc) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);

  if (retryWithoutDescriptor(easy, rc, *t)) {
    limit.refused(active.size());
    wait(std::move(t));
    if (active.empty()) {
      // Nothing of ours will free one: try again shortly.
      retryTimer.expires_after(descriptorRetry);
      retryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && multi != nullptr) pump();
      });
    }
    return;
  }

  ForwardResult result;
  // Once the final answer's headers are in, a failure while reading its body
  // only ends the reading.
  bool answered = rc == CURLE_OK || t->bodyCut ||
                  (t->headersAt.has_value() && t->status >= 200 && !t->followed());
  if (answered && t->status > 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.outcome = ForwardResult::Outcome::response;
    result.status = status > 0 ? static_cast<int>(status) : t->status;
    result.headers = std::move(t->headers);
    result.body = std::move(t->body);
    result.duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(t->headersAt.value_or(Clock::now()) - t->start);
  } else {
    result.outcome = ForwardResult::Outcome::noResponse;
    result.refused = connectionNeverMade(easy, rc, *t);
    std::string cause = t->errorText[0] != '\0' ? std::string(t->errorText) : curl_easy_strerror(rc);
    if (rc == CURLE_OK) cause = "no answer from the server";
    result.error = t->failureText(cause);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
  }
  complete(*t, std::move(result));
  limit.ended();
  pump();
}

void LocalForwarder::Impl::shutdown() {
  for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
  active.clear();
  waitingLine.clear();
  curl_multi_cleanup(multi);  // closes cached connections through closeSocket
  multi = nullptr;
  timer.cancel();
  waitTimer.cancel();
  retryTimer.cancel();
  for (auto& [fd, w] : sockets) {
    boost::system::error_code ignored;
    if (w->borrowed) (void)w->socket.release(ignored);
  }
  sockets.clear();
  keepRunning.reset();
  ioc.stop();
}

LocalForwarder::LocalForwarder() : LocalForwarder(Options{}) {}

LocalForwarder::LocalForwarder(Options options) : impl_(std::make_unique<Impl>()) {
  http::ensureCurlInitialised();
  impl_->options = options;
  impl_->limit = InFlightLimit::forThisProcess(options.maxInFlight);
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) {
    impl_->stopped = true;  // nothing can be sent; submits are dropped
    return;
  }
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  // Connections kept for reuse hold descriptors too.
  if (auto budget = impl_->limit.descriptorBudget()) {
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::min(*budget, reuseLimit)));
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LocalForwarder::~LocalForwarder() { stop(); }

void LocalForwarder::submit(ForwardRequest request, Completion done) {
  submit(std::move(request), std::move(done), Clock::now());
}

void LocalForwarder::submit(ForwardRequest request, Completion done, std::chrono::steady_clock::time_point startedAt) {
  if (impl_->stopped.load()) return;
  auto t = std::make_unique<Transfer>();
  t->req = std::move(request);
  t->done = std::move(done);
  t->start = startedAt;
  t->bodyLimit = impl_->options.bodyLimit;
  // Dropped unstarted, completion and all, if the loop stops first.
  net::post(impl_->ioc, [impl = impl_.get(), t = std::move(t)]() mutable { impl->start(std::move(t)); });
}

void LocalForwarder::stop() {
  std::lock_guard stopping(impl_->stopMu);
  if (!impl_->stopped.exchange(true)) {
    net::post(impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
  }
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

}  // namespace zv::forward
