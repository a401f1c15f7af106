#include "forward/plain_http_pool.h"

#include <utility>

namespace zv::forward {

namespace {

// A kept connection is dead when the server closed it (a read would end at
// once) or sent something unasked; only one that would block is alive. The
// look is made in non-blocking mode, and the socket left as it was (Windows'
// overlapped reads do not mix with that mode).
bool alive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char probe = 0;
  socket.receive(boost::asio::buffer(&probe, 1), boost::asio::socket_base::message_peek, ec);
  const bool wouldWait = ec == boost::asio::error::would_block;
  socket.non_blocking(false, ec);
  return wouldWait && !ec;
}

// A connection used this recently is taken without a look: the look costs a
// system call per request, and a server that closed it meanwhile is caught
// by the retry on a fresh connection anyway.
constexpr auto lookAfter = std::chrono::seconds(1);

}  // namespace

std::optional<boost::asio::ip::tcp::socket> PlainHttpPool::take(const std::string& key) {
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    boost::asio::ip::tcp::socket socket = std::move(it->socket);
    const bool fresh = std::chrono::steady_clock::now() - it->since < lookAfter;
    idle_.erase(it);
    --count_;
    if (fresh || alive(socket)) return socket;
    boost::system::error_code ignored;
    socket.close(ignored);
    it = idle_.end();  // look on among what is left
  }
  return std::nullopt;
}

void PlainHttpPool::give(const std::string& key, boost::asio::ip::tcp::socket socket) {
  if (capacity_ == 0) return;
  while (count_ >= capacity_) {
    idle_.pop_front();
    --count_;
  }
  idle_.push_back(Idle{key, std::move(socket), std::chrono::steady_clock::now()});
  ++count_;
}

void PlainHttpPool::clear() {
  idle_.clear();
  count_ = 0;
}

}  // namespace zv::forward
