#pragma once
// Replays webhooks as HTTP requests against local servers. One thread drives
// every transfer, on a lean HTTP/1.1 client for plain http or through a curl
// multi handle, so the number of threads stays fixed however many requests
// are in flight. Requests beyond what the
// open-file limit (or the caller's own limit) allows wait in arrival order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "forward/local_request.h"
#include "forward/trusted_cas.h"

namespace boost::asio {
class io_context;
}

namespace zv::forward {

struct ForwardResult {
  enum class Outcome {
    notBuilt,    // the request could not be made; nothing was sent
    noResponse,  // sent, but no answer came (refused, time-out, redirect limit, ...)
    response,    // an answer of any status arrived
  };
  Outcome outcome = Outcome::notBuilt;
  std::string error;  // the failure's text for notBuilt and noResponse
  int status = 0;
  // First value of each header of the final answer, under canonical names
  // (what the relay's answer carries).
  std::map<std::string, std::string> headers;
  // The second and later values of names the answer repeats (two Set-Cookie
  // lines), in the order they came; empty for most answers.
  std::multimap<std::string, std::string> moreHeaders;
  std::string body;  // at most bodyLimit bytes
  // From submit until the final answer's headers arrived, or the failure;
  // zero for notBuilt.
  std::chrono::milliseconds duration{0};
  // noResponse only: no connection to the server could be made (refused,
  // unreachable), so not one byte of the request reached it. Only such a
  // delivery may be sent again.
  bool refused = false;
  // What was sent, for whoever keeps a record: the request given to submit,
  // and the URL and headers as they went out (empty when none were built).
  ForwardRequest request{};
  std::string url{};
  std::map<std::string, std::string> sentHeaders{};
  // Why this request can never be sent as it is (a method that is no
  // token, a path that makes no URL, a header with CR, LF or NUL); empty
  // when nothing in the request itself stood in the way.
  std::string unsendable{};
};

class LocalForwarder {
 public:
  struct Options {
    std::chrono::milliseconds timeout{30000};  // the whole exchange, redirects and body included
    long maxRedirects = 10;
    std::size_t bodyLimit = 65536;
    // Set on every request after the webhook's own headers, replacing a
    // header of the same name; names in canonical form.
    std::map<std::string, std::string> extraHeaders{};
    // Trusted for https targets besides the system's store.
    std::shared_ptr<const TrustedCAs> extraCAs{};
    // https targets are not verified at all.
    bool insecureTLS = false;
    // At most this many requests in flight, the rest waiting in arrival
    // order; 0: as many as descriptors allow. Time spent waiting counts
    // against `timeout`.
    std::size_t maxInFlight = 0;
    // http targets on a loopback name or an IP address that need no proxy
    // go through a lean HTTP/1.1 client instead of curl (which keeps the
    // rest); false sends everything through curl, the same in every way
    // that shows, for comparing the two.
    bool plainHTTP = true;
  };

  // Runs on the forwarding thread; keep it short, it holds up every transfer.
  using Completion = std::function<void(ForwardResult)>;

  LocalForwarder();
  explicit LocalForwarder(Options options);
  // Stops: transfers still in flight are abandoned without their completion.
  ~LocalForwarder();
  LocalForwarder(const LocalForwarder&) = delete;
  LocalForwarder& operator=(const LocalForwarder&) = delete;

  // Thread-safe and never blocks. The clock of the request starts here.
  // `done` is called exactly once, on the forwarding thread, unless the
  // forwarder is stopped first.
  void submit(ForwardRequest request, Completion done);
  // The same for a request whose clock started earlier (a delivery tried
  // again): the time limit and the duration count from `startedAt`.
  void submit(ForwardRequest request, Completion done, std::chrono::steady_clock::time_point startedAt);

  // The same, except that a small request to a target the lean client
  // serves, with nothing in the way, runs on `ioc` at once, which the
  // calling thread drives: no thread is woken for it, and `done` is called
  // on that thread (or, for one curl carries on after a redirect, on the
  // forwarding thread). Everything else goes as with submit. One context
  // per forwarder.
  void submitOn(boost::asio::io_context& ioc, ForwardRequest request, Completion done);
  // Requests running on `ioc`; its thread only.
  std::size_t runningOn(boost::asio::io_context& ioc) const;
  // Abandons what runs on `ioc` without completions and closes the
  // connections kept there; on its thread while nothing drives it, before
  // it goes.
  void endOn(boost::asio::io_context& ioc);

  // Abandons what is in flight and joins the thread; later submits are
  // dropped. Idempotent. Requests running on a caller's context are ended
  // by endOn.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::forward
