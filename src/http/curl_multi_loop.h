#pragma once
// libcurl's multi interface driven by a Boost.Asio event loop on a thread of
// its own. curl tells which sockets to watch and when its next timeout is
// due, and only transfers whose sockets are ready are worked on, so the cost
// of an event does not grow with the number of transfers in flight. The
// owner sets its transfers up, adds and removes them, and runs its own work
// (timers, hand-offs from other threads) on the loop's thread.

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zv::http {

class CurlMultiLoop {
 public:
  // Called on the loop's thread for every transfer curl reports done; the
  // handle is still added (the callee removes it).
  using Finished = std::function<void(CURL* easy, CURLcode result)>;

  // What the socket callbacks of one transfer need; it must live as long as
  // the transfer's handle.
  struct SocketTag {
    CurlMultiLoop* loop = nullptr;
    // Set when a socket could not be opened for want of a descriptor.
    bool outOfDescriptors = false;
  };

  explicit CurlMultiLoop(Finished finished);
  // stop()
  ~CurlMultiLoop();
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  // False once stopped, or when curl could not make a multi handle.
  bool running() const;
  // For options of the whole multi handle, before the first transfer.
  CURLM* multi() const;
  // The loop's own context, for the owner's timers.
  boost::asio::io_context& context();

  // Makes curl open the transfer's sockets here, so that they are watched
  // on this loop (and closed by it).
  void openSocketsHere(CURL* easy, SocketTag& tag);

  // ---- on the loop's thread ----
  bool add(CURL* easy);
  void remove(CURL* easy);

  // ---- from any thread ----
  // Runs `job` on the loop's thread; dropped when the loop stops first.
  void post(std::move_only_function<void()> job);
  // Runs `beforeCleanup` on the loop's thread (the owner lets go of its
  // transfers there), cleans curl and the sockets up and joins the thread.
  // Idempotent; what is posted afterwards is dropped.
  void stop(std::function<void()> beforeCleanup = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::http
