/*
 * Serves scripted HTTP replies on the loopback address from one thread that polls a wake pipe, the
 * listening socket and the open connections. Bytes read collect in a connection's input buffer
 * until a whole request can be cut from it; the handler's reply is then queued as timed pieces,
 * which move to an output buffer when due and go out as the socket takes them. The request list
 * and the connection count are shared with the test's threads under the mutex, while the
 * connections themselves belong to the serving thread.
 */
#include "support/raw_local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <strings.h>

namespace zv::test {

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first, so strncasecmp never reads past the end of a view, which need not
// be null-terminated.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Parses one request from the front of `in`; false while it is incomplete.
bool takeRequest(std::string& in, ReceivedRequest& out) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  ReceivedRequest r;
  r.head = in.substr(0, end + 4);
  std::size_t lineEnd = in.find("\r\n");
  std::string requestLine = in.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  // For "GET /a HTTP/1.1" the first space is at 3 and the last at 6, so the target is the 2
  // characters from 4. With fewer than two spaces the target stays empty.
  auto sp2 = requestLine.rfind(' ');
  r.method = requestLine.substr(0, sp1);
  if (sp1 != std::string::npos && sp2 > sp1) r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  for (std::size_t pos = lineEnd + 2; pos < end;) {
    // This always finds a line end: the last header's is the one at `end`, where the blank line's
    // search matched.
    std::size_t next = in.find("\r\n", pos);
    std::string line = in.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : trim(std::string_view(line).substr(colon + 1));
    // A value without digits counts as 0, and of repeated headers the last one decides.
    if (equalFold(name, "Content-Length")) length = std::strtoul(value.c_str(), nullptr, 10);
    r.headers.emplace_back(std::move(name), std::move(value));
    pos = next + 2;
  }
  // Nothing has been removed from `in` yet, so an incomplete body only means parsing again from
  // the start once more bytes are in.
  if (in.size() < end + 4 + length) return false;
  r.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  out = std::move(r);
  return true;
}

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;  // due bytes not yet written
  struct Due {
    Clock::time_point at;
    std::string bytes;
  };
  // Sent in reply order, looking at the front only: pieces due after 50 ms and 10 ms both leave at
  // 50 ms.
  std::deque<Due> pending;
  bool closeWhenDone = false;
  bool nextWhenDone = false;  // read the next request once the reply is out
  bool replying = false;      // one request at a time per connection
};

}  // namespace

std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

Reply Reply::http(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
                  std::chrono::milliseconds after) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return Reply{{{after, std::move(text)}}, true};
}

// With neither close nor next set, the connection stays marked as replying, so a later request on
// it is buffered but never handled.
Reply Reply::silent() { return Reply{{}, false}; }

Reply Reply::keptAlive(int status, std::string body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body;
  Reply r{{{std::chrono::milliseconds(0), std::move(text)}}, false};
  r.next = true;
  return r;
}

RawLocalServer::RawLocalServer(Handler handler, int port) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int reuse = 1;
  // Lets a server bind a port that still has old connections in TIME_WAIT, as after a restart on
  // the same port.
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4096) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("local target: cannot listen");
  }
  // With port 0 the system picked one, which getsockname has read back into `addr`.
  port_ = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("local target: pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Started last, because the loop uses the descriptors set above.
  thread_ = std::thread([this] { serve(); });
}

RawLocalServer::~RawLocalServer() {
  // The byte makes the wake pipe readable, which ends the loop after its current pass. The
  // descriptors are closed only after the join, as the loop polls them until then.
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::vector<ReceivedRequest> RawLocalServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t RawLocalServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool RawLocalServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is checked before any waiting, so requests that arrived earlier count.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

ClosedPort::ClosedPort() {
  // Bound without listen(), so connections are refused while the port stays taken.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("closed port: cannot bind");
  }
  port_ = ntohs(addr.sin_port);
}

void ClosedPort::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call, such as the destructor's, do nothing; port_ is kept for the server that
  // starts there.
  fd_ = -1;
}

void RawLocalServer::serve() {
  std::vector<std::unique_ptr<Conn>> conns;
  // Takes the connection's next request, if one is whole and the reply
  // before it (on a kept connection) is out.
  auto answerNext = [&](Conn& c) {
    if (c.replying && c.nextWhenDone && c.out.empty() && c.pending.empty()) c.replying = false;
    ReceivedRequest req;
    while (!c.replying && takeRequest(c.in, req)) {
      // Called without the lock, so a handler may call requests(); the request being answered is
      // not in that list yet.
      Reply reply = handler_(req);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      changed_.notify_all();
      auto arrived = Clock::now();
      // Delays count from the handler's return, so time spent inside it comes on top.
      for (auto& piece : reply.pieces) c.pending.push_back({arrived + piece.after, std::move(piece.bytes)});
      c.closeWhenDone = reply.close;
      c.nextWhenDone = reply.next && !reply.close;
      c.replying = true;  // one request at a time
    }
  };
  for (;;) {
    // Move due pieces into the output buffers and work out the next wake-up.
    auto now = Clock::now();
    // -1 lets poll sleep until a descriptor has something to report.
    int timeout = -1;
    for (auto& c : conns) {
      while (!c->pending.empty() && c->pending.front().at <= now) {
        c->out += c->pending.front().bytes;
        c->pending.pop_front();
      }
      if (!c->pending.empty()) {
        // The cast drops fractions, so 1 is added: 2.7 ms becomes 3. Without it, 0.4 ms would
        // become 0 and the loop would spin until the piece is due.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->pending.front().at - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
      } else if (c->replying && c->out.empty() && c->closeWhenDone) {
        timeout = 0;  // a reply whose last piece was empty: its close is due now
      }
    }

    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    // POLLOUT is asked for only with bytes to send, since an idle socket is nearly always writable
    // and poll would return at once.
    for (auto& c : conns) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns.push_back(std::move(c));
        std::lock_guard lock(mu_);
        ++connections_;
      }
    }

    // Connections accepted above sit past the end of `fds` and get their turn in the next pass.
    // Dead ones are only marked here and erased after the loop, so i - 2 keeps matching.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Conn& c = *conns[i - 2];
      bool dead = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          dead = true;
        } else {
          c.in.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (!dead) answerNext(c);
      if (!dead && (fds[i].revents & POLLOUT) && !c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. A partial send leaves the rest for the next pass.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          dead = true;
        } else if (n > 0) {
          c.out.erase(0, static_cast<std::size_t>(n));
        }
      }
      if (!dead && c.replying && c.out.empty() && c.pending.empty() && c.closeWhenDone) dead = true;
      // A kept connection's next request may be waiting already.
      if (!dead) answerNext(c);
      if (dead) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  }
  // Replies still pending at shutdown are dropped.
  for (auto& c : conns) ::close(c->fd);
}

}  // namespace zv::test
