#pragma once
// A local HTTP server for forwarding tests, on 127.0.0.1 and an ephemeral
// port. One thread serves every connection, so thousands of requests can be
// held open at once without adding threads to the process. It records each
// request as it arrived and answers with whatever bytes the test scripts,
// each piece after its own delay.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string head;  // the request line and headers, verbatim

  // Values of every header with this name, compared ignoring case.
  std::vector<std::string> values(std::string_view name) const;
};

struct Reply {
  struct Piece {
    std::chrono::milliseconds after{0};  // since the request arrived
    std::string bytes;
  };
  std::vector<Piece> pieces;
  bool close = true;  // close the connection after the last piece
  bool next = false;  // without close: read the next request on it after the last piece

  // A complete answer sent at once (or after `after`), with Content-Length
  // and "Connection: close".
  static Reply http(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "", std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // Never answers; the connection stays open until the server goes away.
  static Reply silent();
  // A complete answer that keeps the connection open for the next request.
  static Reply keptAlive(int status, std::string body);
};

// A port on 127.0.0.1 where nothing listens. It stays bound, never
// listening, for the object's life, so that no server of a test running beside
// this one can be given it while connections to it must be refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort() { release(); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Frees the port for a server that starts on it.
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RawLocalServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // The handler runs on the server's thread.
  // On `port` when it is not 0 (a server that starts where a test's requests were refused).
  explicit RawLocalServer(Handler handler, int port = 0);
  // On a port that was closed until now.
  RawLocalServer(Handler handler, ClosedPort& closed) : RawLocalServer(std::move(handler), (closed.release(), closed.port())) {}
  ~RawLocalServer();
  RawLocalServer(const RawLocalServer&) = delete;
  RawLocalServer& operator=(const RawLocalServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> requests() const;
  std::size_t connections() const;
  // Waits until `count` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;


 private:
  void serve();

  Handler handler_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connections_ = 0;
};

}  // namespace zv::test
