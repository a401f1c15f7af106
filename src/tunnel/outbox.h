#pragma once
// A tunnel connection's single writer queue. Delivery and ping tasks on
// other threads hand it whole messages; the connection's I/O thread takes
// them one at a time. It is shared with tasks that may outlive the
// connection: once closed, every send fails at once.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/message_sender.h"

namespace zv::tunnel {

// The error of a write on a connection that is gone.
inline constexpr const char* kClosedConnectionText = "use of closed network connection";

// A message or a ping frame waiting for the writer, with whom to tell.
struct OutItem {
  std::string data;
  bool pingFrame = false;
  std::function<void(Result<void>)> done;
};

class Outbox : public MessageSender {
 public:
  void sendAsync(std::string framed, std::function<void(Result<void>)> done) override;
  void enqueue(OutItem item);

  // ---- the connection's I/O thread ----
  // `wake` is called (from any thread) when an item arrives and the writer
  // has not been woken since it last found the queue empty.
  void open(std::function<void()> wake);
  // The next item, and whether more wait behind it; none when the queue is
  // empty, after which the next item to arrive wakes the writer again. Call
  // until it gives none.
  struct Taken {
    OutItem item;
    bool more = false;
  };
  std::optional<Taken> next();
  // A write taken with next() has ended.
  void written(std::size_t bytes);
  // Fails everything queued and every later send.
  void close();

  // Bytes queued or being written: the measure of the back-pressure.
  std::size_t pendingBytes() const { return pendingBytes_.load(); }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  bool wakePending_ = false;  // woken; the writer has not found the queue empty since
  std::deque<OutItem> queue_;
  std::function<void()> wake_;
  std::atomic<std::size_t> pendingBytes_{0};
};

}  // namespace zv::tunnel
