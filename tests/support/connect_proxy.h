#pragma once
// An HTTP proxy for tests, on 127.0.0.1 and an ephemeral port. Whatever host
// a client asks for, the proxy connects to one upstream port on 127.0.0.1,
// so a test can use names that resolve nowhere and still keep all traffic
// on this machine. CONNECT requests get "200 Connection established" and a
// raw tunnel; other requests (absolute-form, as a proxy sees plain HTTP) are
// passed upstream as they came. A refusing proxy answers every request with
// the status it was given and closes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zv::test {

class ConnectProxy {
 public:
  // refuseWith: 0 to relay, or the status every request is refused with.
  explicit ConnectProxy(std::uint16_t upstreamPort, int refuseWith = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The request line of every request received, in order.
  std::vector<std::string> requestLines() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::test
