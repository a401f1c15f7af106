#pragma once
// The layer under a tunnel's WebSocket stream that lets a run of answers
// leave in one socket write (one TLS record on wss) while Beast still
// writes every frame itself: its pings, pongs and close keep their place
// among the messages, and its own write lock keeps frames whole.
//
// While the connection is gathering (more answers wait behind the one being
// written), what Beast writes is copied into a buffer and Beast's write ends
// at once. Any other write (the run's last answer, a control frame outside
// a run, the handshake, anything large) goes out with what has gathered in
// front of it, in one write, and ends only once it is on the socket. Beast
// keeps at most one write outstanding on this layer; the only other writer
// is flush().
//
// Reads: Beast reads a frame's header into a small buffer of its own and
// then the rest of the frame, so a message that arrives in many small
// frames (as many servers send large ones) costs two socket reads per
// frame, each with its wake-up and system call. Small reads are therefore
// served from a larger buffer read ahead here; a large read (the rest of a
// big frame) goes straight into Beast's message. On a plain TCP socket a
// large read also raises the socket's low-water mark, so that it ends in a
// few large pieces instead of one per packet: Beast asks for that much only
// for the rest of a frame, so those bytes are sure to come and the read
// never waits for bytes that are not on their way. (Under TLS the layer
// below buffers ciphertext of its own, so the socket's count says too
// little; the mark stays.)
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/platform/platform.h"

namespace zv::tunnel {

// Whether the layer below is a plain TCP stream (its socket's low-water
// mark then counts the bytes Beast reads).
template <class Stream>
inline constexpr bool isPlainTcp = false;
template <class Executor, class RatePolicy>
inline constexpr bool isPlainTcp<boost::beast::basic_stream<boost::asio::ip::tcp, Executor, RatePolicy>> = true;

template <class Next>
class GatheringStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using ErrorCode = boost::beast::error_code;

  // At most this much waits in the buffer; a write that would go beyond
  // it takes the buffer along instead. Writes larger than kMaxCopied are
  // never copied (Beast hands masked client frames over in pieces of its
  // write buffer, 4 KiB by default, so large answers mostly gather too).
  static constexpr std::size_t kMaxGathered = 64 * 1024;
  static constexpr std::size_t kMaxCopied = 16 * 1024;

  template <class... Args>
    requires std::is_constructible_v<Next, Args...>
  explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Reads smaller than kReadAhead are served from a buffer of that size;
  // larger ones are the rest of a frame. The low-water mark asks for no
  // more than kMaxLowWater at once, so that a read ends (and the message is
  // checked) soon after its last bytes arrive.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr std::size_t kMaxLowWater = 512 * 1024;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) { this->read(std::move(handler), b); }, token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) { this->write(std::move(handler), b); }, token, buffers);
  }

  // Whether Beast's next writes may wait in the buffer.
  void gather(bool on) { gathering_ = on; }
  // Nothing waits in the buffer and nothing is being written: every write
  // that has ended is on the socket.
  bool settled() const { return !inFlight_ && filling_.empty(); }
  // Stops gathering and writes what waits; `done` gets the outcome once all
  // of it is on the socket (or at once when nothing waits). After a failed
  // write every later one fails the same way.
  void flush(std::move_only_function<void(ErrorCode)> done) {
    gathering_ = false;
    if (failed_ || settled()) {
      boost::asio::post(get_executor(), [done = std::move(done), ec = failed_]() mutable { done(ec); });
      return;
    }
    flushed_.push_back(std::move(done));
    if (!inFlight_) startFlush();
  }

 private:
  template <class Handler, class Buffers>
  void read(Handler handler, const Buffers& buffers) {
    const std::size_t wanted = boost::asio::buffer_size(buffers);
    if (aheadAt_ < aheadEnd_ || wanted == 0) {
      const std::size_t n = takeAhead(buffers);
      return completeRead(std::move(handler), n);
    }
    if (wanted >= kReadAhead) {
      if constexpr (isPlainTcp<Next>) lowWaterFor(wanted);
      next_.async_read_some(buffers, std::move(handler));
      return;
    }
    if constexpr (isPlainTcp<Next>) lowWaterFor(1);
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
    next_.async_read_some(boost::asio::buffer(ahead_.get(), kReadAhead),
                          [this, handler = std::move(handler), buffers](ErrorCode ec, std::size_t got) mutable {
                            aheadAt_ = 0;
                            aheadEnd_ = got;
                            const std::size_t n = takeAhead(buffers);
                            ++readDepth_;
                            handler(n > 0 ? ErrorCode{} : ec, n);
                            --readDepth_;
                          });
  }

  // A read served from the buffer. Posted, each would cost a turn of the
  // loop (and a poll of the sockets) for every frame; so a read asked for
  // from within the completion of another runs at once, up to a depth that
  // bounds the stack, and only a read asked for from outside, or one that
  // deep, is posted.
  static constexpr int kMaxReadDepth = 16;

  template <class Handler>
  void completeRead(Handler handler, std::size_t n) {
    if (readDepth_ > 0 && readDepth_ < kMaxReadDepth) {
      ++readDepth_;
      handler(ErrorCode{}, n);
      --readDepth_;
      return;
    }
    boost::asio::post(get_executor(), [this, handler = std::move(handler), n]() mutable {
      const int depth = std::exchange(readDepth_, 1);
      handler(ErrorCode{}, n);
      readDepth_ = depth;
    });
  }

  // What was read ahead, into `buffers`, as much as fits.
  template <class Buffers>
  std::size_t takeAhead(const Buffers& buffers) {
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(ahead_.get() + aheadAt_, aheadEnd_ - aheadAt_));
    aheadAt_ += n;
    return n;
  }

  // The mark moves only when a read wants another one, and back to a
  // single byte for the first small read after a large one.
  void lowWaterFor(std::size_t wanted) {
    if (!lowWaterWorks_) return;
    const std::size_t mark = wanted >= kReadAhead ? std::min(wanted, kMaxLowWater) : 1;
    if (mark == lowWater_) return;
    auto& socket = next_.socket();
    if (!socket.is_open()) return;
    if (platform::setReceiveLowWater(static_cast<platform::SocketHandle>(socket.native_handle()), mark)) {
      lowWater_ = mark;
    } else {
      lowWaterWorks_ = false;  // Windows; reads then end per packet, as without it
    }
  }

  template <class Handler, class Buffers>
  void write(Handler handler, const Buffers& buffers) {
    if (failed_) return complete(std::move(handler), failed_, 0);
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (gathering_ && n <= kMaxCopied && filling_.size() + n <= kMaxGathered) {
      const std::size_t at = filling_.size();
      filling_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(filling_.data() + at, n), buffers);
      return complete(std::move(handler), {}, n);
    }
    if (inFlight_) {
      // Behind the flush: taken up again when it ends.
      held_ = [this, handler = std::move(handler), buffers]() mutable { this->write(std::move(handler), buffers); };
      return;
    }
    inFlight_ = true;
    sending_.swap(filling_);
    boost::asio::async_write(
        next_, boost::beast::buffers_cat(boost::asio::const_buffer(sending_.data(), sending_.size()), buffers),
        [this, handler = std::move(handler)](ErrorCode ec, std::size_t sent) mutable {
          const std::size_t ahead = sending_.size();
          written(ec);
          handler(ec, sent > ahead ? sent - ahead : 0);
        });
  }

  void startFlush() {
    inFlight_ = true;
    sending_.swap(filling_);
    boost::asio::async_write(next_, boost::asio::const_buffer(sending_.data(), sending_.size()),
                             [this](ErrorCode ec, std::size_t) { written(ec); });
  }

  // A write to the next layer has ended: what waited behind it goes next.
  void written(ErrorCode ec) {
    inFlight_ = false;
    sending_.clear();
    if (ec && !failed_) failed_ = ec;
    if (failed_) filling_.clear();
    if (held_) {
      auto resume = std::exchange(held_, nullptr);
      resume();
    } else if (!filling_.empty() && !gathering_) {
      startFlush();
    }
    if (!settled() || flushed_.empty()) return;
    for (auto& done : std::exchange(flushed_, {})) done(failed_);
  }

  template <class Handler>
  void complete(Handler handler, ErrorCode ec, std::size_t n) {
    boost::asio::post(get_executor(), [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
  }

  Next next_;
  std::string filling_;  // gathered, not yet being written
  std::string sending_;  // being written
  std::move_only_function<void()> held_;
  std::vector<std::move_only_function<void(ErrorCode)>> flushed_;
  ErrorCode failed_;
  bool gathering_ = false;
  bool inFlight_ = false;
  std::unique_ptr<char[]> ahead_;  // read ahead, [aheadAt_, aheadEnd_) not yet taken
  std::size_t aheadAt_ = 0;
  std::size_t aheadEnd_ = 0;
  int readDepth_ = 0;  // completions of reads running, one inside the other
  std::size_t lowWater_ = 1;  // the socket's default
  bool lowWaterWorks_ = true;
};

// Closing the connection: what waits is written before the next layer is
// torn down (a close frame Beast answers with may be among it).
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  stream.flush([&stream, role, handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

template <class Next>
void teardown(boost::beast::role_type role, GatheringStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace zv::tunnel
