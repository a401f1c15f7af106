#include "daemon/forwarder.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/headers.h"
#include "base/text.h"
#include "daemon/http_client.h"

namespace zv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// curl looks for a reusable connection by walking every open connection to
// the host, so with thousands in flight each new transfer would cost a walk
// over all of them. Beyond this many transfers in flight, a transfer gets a
// connection of its own that is closed when it ends.
constexpr std::size_t reuseLimit = 256;

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Set by the real request, never by the webhook.
bool isFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// What a URL reaches: a request that leaves any of these is not ours to send.
struct Reach {
  std::string scheme, user, password, host, port;
  bool operator==(const Reach&) const = default;
};

Reach reachOf(CURLU* u) {
  return Reach{asciiLower(curlURLPart(u, CURLUPART_SCHEME)), curlURLPart(u, CURLUPART_USER),
               curlURLPart(u, CURLUPART_PASSWORD), asciiLower(curlURLPart(u, CURLUPART_HOST)),
               curlURLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The request URL in the form curl sends it (blanks and bytes outside ASCII
// percent-encoded), checked to stay on the target's scheme, host and port.
Result<std::string> requestURL(const ForwardRequest& req) {
  std::string raw = req.target + req.path;
  auto full = parseCurlURL(raw, CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (!full) return fail(full.error());
  auto base = parseCurlURL(req.target, 0);
  if (!base) return fail(base.error());
  if (reachOf(full->get()) != reachOf(base->get())) {
    return fail(fmt::format("request URL {} leaves the target {}", goQuote(raw), goQuote(req.target)));
  }
  std::string url = curlURLPart(full->get(), CURLUPART_URL);
  if (url.empty()) return fail(fmt::format("parse {}: malformed URL", goQuote(raw)));
  return url;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isRedirect(int status) { return status >= 300 && status < 400; }

struct Transfer {
  ForwardRequest req;
  LocalForwarder::Completion done;
  Clock::time_point start;
  std::size_t bodyLimit = 0;

  std::string url;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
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
    return fmt::format("{} {}: {}", requestOpName(req.method), goQuote(url.empty() ? req.target + req.path : url),
                       cause);
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    if (auto sp = line.find(' '); sp != line.npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
      t->status = status > 0 ? status : 0;
    }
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
  if (line == "\r\n" || line == "\n") {
    t->inHeaders = false;
    t->headersAt = Clock::now();
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (t->lastValue != nullptr) {
      std::string more = trimSpace(line);
      if (!more.empty()) *t->lastValue += (t->lastValue->empty() ? "" : " ") + more;
    }
    return n;
  }
  t->lastValue = nullptr;
  auto colon = line.find(':');
  if (colon == line.npos || colon == 0) return n;
  std::string name = canonicalHeaderKey(trimSpace(line.substr(0, colon)));
  if (name == "Location") t->hasLocation = true;
  auto [it, inserted] = t->headers.try_emplace(std::move(name), trimSpace(line.substr(colon + 1)));
  if (inserted) t->lastValue = &it->second;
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

struct LocalForwarder::Impl {
  Options options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex stopMu;  // one stop at a time
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> pending;
  bool closed = false;  // the thread has stopped taking work; `multi` is going away
  std::atomic<bool> stopRequested{false};

  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;

  void run();
  void start(std::unique_ptr<Transfer> t);
  Result<void> setUp(Transfer& t, bool reuseConnection);
  void finish(CURL* easy, CURLcode rc);
  void complete(Transfer& t, ForwardResult result);
};

void LocalForwarder::Impl::complete(Transfer& t, ForwardResult result) {
  if (!t.done) return;
  try {
    t.done(std::move(result));
  } catch (...) {
    // A completion that throws must not take the forwarding thread down.
  }
}

Result<void> LocalForwarder::Impl::setUp(Transfer& t, bool reuseConnection) {
  const ForwardRequest& req = t.req;

  // The copied headers: canonical names, a later copy replacing an earlier one.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    std::string canonical = canonicalHeaderKey(name);
    if (isFramingHeader(canonical)) continue;
    if (!isHeaderToken(canonical)) return fail(t.failureText(fmt::format("invalid header field name {}", goQuote(name))));
    if (hasLineBreakOrNul(value)) {
      return fail(t.failureText(fmt::format("invalid header field value for {}", goQuote(canonical))));
    }
    headers[canonical] = value;
  }

  const bool head = req.method == "HEAD";
  const bool withBody =
      !head && (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH");

  // curl's own additions are switched off by naming them without a value.
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (std::string_view own : {"Accept", "Expect"}) {
    if (!headers.contains(std::string(own))) lines.push_back(std::string(own) + ":");
  }
  if (withBody && !headers.contains("Content-Type")) lines.push_back("Content-Type:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return fail(t.failureText("out of memory"));
    }
    list = next;
  }
  t.headerList.reset(list);

  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail(t.failureText("cannot start a transfer"));
  CURL* h = t.easy.get();
  applyCommonOptions(h, t.url, options.timeout);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!reuseConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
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
  auto url = requestURL(t->req);
  if (!url) {
    result.error = url.error().message();
    complete(*t, std::move(result));
    return;
  }
  t->url = std::move(*url);

  if (auto ok = setUp(*t, active.size() < reuseLimit); !ok) {
    result.outcome = ForwardResult::Outcome::noResponse;
    result.error = ok.error().message();
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    complete(*t, std::move(result));
    return;
  }
  CURL* easy = t->easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    result.outcome = ForwardResult::Outcome::noResponse;
    result.error = t->failureText("cannot start a transfer");
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    complete(*t, std::move(result));
    return;
  }
  active.emplace(easy, std::move(t));
}

void LocalForwarder::Impl::finish(CURL* easy, CURLcode rc) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);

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
    std::string cause = t->errorText[0] != '\0' ? std::string(t->errorText) : curl_easy_strerror(rc);
    if (rc == CURLE_OK) cause = "no answer from the server";
    result.error = t->failureText(cause);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
  }
  complete(*t, std::move(result));
}

void LocalForwarder::Impl::run() {
  while (!stopRequested.load()) {
    std::vector<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(pending);
    }
    for (auto& t : batch) start(std::move(t));

    int running = 0;
    curl_multi_perform(multi, &running);
    // Read every message before removing any handle: curl searches its
    // message queue on each removal.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    }
    for (auto [easy, rc] : done) finish(easy, rc);
    if (stopRequested.load()) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  std::vector<std::unique_ptr<Transfer>> abandoned;
  {
    std::lock_guard lock(mu);
    closed = true;
    abandoned.swap(pending);
  }
  for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
  active.clear();
  abandoned.clear();
  curl_multi_cleanup(multi);
  multi = nullptr;
}

LocalForwarder::LocalForwarder() : LocalForwarder(Options{}) {}

LocalForwarder::LocalForwarder(Options options) : impl_(std::make_unique<Impl>()) {
  ensureCurlInitialised();
  impl_->options = options;
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) {
    impl_->closed = true;  // nothing can be sent; submits are dropped
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LocalForwarder::~LocalForwarder() { stop(); }

void LocalForwarder::submit(ForwardRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->req = std::move(request);
  t->done = std::move(done);
  t->start = Clock::now();
  t->bodyLimit = impl_->options.bodyLimit;
  std::unique_lock lock(impl_->mu);
  if (impl_->closed || impl_->stopRequested.load()) {
    lock.unlock();
    return;  // `t` and its completion go away unused
  }
  impl_->pending.push_back(std::move(t));
  curl_multi_wakeup(impl_->multi);
}

void LocalForwarder::stop() {
  std::lock_guard stopping(impl_->stopMu);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->stopRequested = true;
      curl_multi_wakeup(impl_->multi);
    }
  }
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

}  // namespace zv::daemon
