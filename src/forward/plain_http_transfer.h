#pragma once
// One local request over plain HTTP/1.1 (Boost.Beast), for http targets on
// a loopback name or an IP address that need no proxy: a few hundred bytes
// per request in flight where a curl transfer holds a dozen kilobytes, and
// no curl machinery on the way. It does what the curl transfer does with
// the forwarder's options (redirects, the time limit, the answer's cut,
// connections kept for reuse) and words its failures as curl does, so that
// which of the two sent a request does not show. A redirect that leads
// where it does not go (https, a host name to look up) is handed back for
// curl to carry on.
//
// Runs on the forwarding loop's thread; every call is made there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "forward/redirect_hop.h"

namespace boost::asio {
class io_context;
}

namespace zv::forward {

class PlainHttpPool;

struct PlainHttpExchange {
  HopMethod method;
  std::string url;  // curl's form of the request URL
  // Sent on every hop (Authorization and Cookie only to the first origin);
  // they and the body must outlive the transfer's completion.
  const std::map<std::string, std::string>* headers = nullptr;
  std::string_view body;
  std::size_t bodyLimit = 65536;
  long maxRedirects = 10;
  std::chrono::steady_clock::time_point deadline;
  bool crowded = false;  // thousands in flight: a connection of its own, closed after
};

struct PlainHttpOutcome {
  enum class Kind {
    answer,            // the final answer's headers arrived (its body as far as it came)
    failure,           // no answer; `cause` says why, in curl's words
    outOfDescriptors,  // no socket could be opened for the first hop; nothing was sent
    handOff,           // a redirect this client does not follow: `next` is curl's to make
  };
  Kind kind = Kind::failure;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::multimap<std::string, std::string> moreHeaders;
  std::string body;
  std::chrono::steady_clock::time_point headersAt{};
  std::string cause;
  bool connectionNeverMade = false;  // failure on the first hop before any connection
  long redirects = 0;                // followed so far
  struct Next {
    std::string url;
    HopMethod method;
    bool crossOrigin = false;  // Authorization and Cookie stay behind
  } next{};
};

// Whether the lean client serves `url` (curl's form): http, no user
// information, an IP address or a loopback name ("localhost", "*.localhost").
bool servesPlainHTTP(std::string_view url);

class PlainHttpTransfer {
 public:
  using Done = std::move_only_function<void(PlainHttpOutcome)>;

  // Starts at once; `done` is called once, on the loop's thread, unless the
  // transfer is abandoned first. The pool must outlive the transfer's
  // completion; the context, the transfer.
  static std::shared_ptr<PlainHttpTransfer> start(boost::asio::io_context& ioc, PlainHttpPool& pool,
                                                  PlainHttpExchange exchange, Done done);
  // Stops it without its completion; its connection is closed.
  virtual void abandon() = 0;
  virtual ~PlainHttpTransfer() = default;
};

}  // namespace zv::forward
