#pragma once
// The local server that webhooks are forwarded to in tests: an HTTP server
// on 127.0.0.1 that records every request and answers as the test says,
// optionally after a delay. One thread serves any number of connections, so
// thousands of slow requests can be held at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_relay.h"

namespace zv::test {

struct LocalAnswer {
  int status = 200;
  HeaderPairs headers;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class LocalTarget {
 public:
  using Handler = std::function<LocalAnswer(const RecordedRequest&)>;

  LocalTarget();  // answers 200 "ok" at once
  explicit LocalTarget(Handler handler);
  // On a given port (0: any free one), so that a test can stop a server and
  // start it again where its deliveries go.
  LocalTarget(Handler handler, std::uint16_t port);
  ~LocalTarget();
  LocalTarget(const LocalTarget&) = delete;
  LocalTarget& operator=(const LocalTarget&) = delete;

  std::uint16_t port() const;
  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Drops the requests recorded so far (long runs that only count answers).
  void forgetRequests();
  // Waits until at least n requests arrived.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The most requests held at once so far: arrived, answer not yet written.
  std::size_t peakConcurrent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens, below the range the system
// takes the local ports of outgoing connections from: while it stays closed,
// no connection (the program's own attempts to reach it included) can end
// up bound to it, so a server can start on it later.
std::uint16_t quietPort();

// A quiet port kept bound, never listening, until a server starts on it:
// connections to it are refused meanwhile, and no test running beside this
// one can be given it (a port only picked, then let go, could be, and that
// test's server would then answer this one's requests).
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  // Frees the port for the server that starts on it.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace zv::test
