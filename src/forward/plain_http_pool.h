#pragma once
// Connections to plain-http servers kept open between requests, as curl
// keeps them: by host name and port, the most recently used first, at most
// `capacity` in all (each holds a descriptor). Loop thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

namespace zv::forward {

class PlainHttpPool {
 public:
  explicit PlainHttpPool(std::size_t capacity) : capacity_(capacity) {}

  // An open connection to `key` that the server has not closed meanwhile
  // (one that closed a moment ago shows when it is used: the request then
  // goes again on a fresh connection, as curl sends it).
  std::optional<boost::asio::ip::tcp::socket> take(const std::string& key);
  // Kept for the next request to `key`; the oldest goes when the pool is full.
  void give(const std::string& key, boost::asio::ip::tcp::socket socket);
  // Closes every kept connection (a descriptor may be needed elsewhere).
  void clear();
  std::size_t size() const { return count_; }

  // Answers awaited with a read already started into the transfer's buffer:
  // cheaper than waiting for the socket to become readable (a system call
  // less each), but each holds its buffer, so only the first few are.
  bool mayReadHeadInPlace() const { return headsReadInPlace_ < kHeadsReadInPlace; }
  void headReadInPlace(bool starts) { starts ? ++headsReadInPlace_ : --headsReadInPlace_; }

 private:
  struct Idle {
    std::string key;
    boost::asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::size_t kHeadsReadInPlace = 128;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::size_t headsReadInPlace_ = 0;
  // Oldest first; the newest of a key is taken first.
  std::deque<Idle> idle_;
};

}  // namespace zv::forward
