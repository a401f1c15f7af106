#pragma once
// The console rendering of daemon events: one coloured line per event on
// standard output.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/events.h"

namespace zv::cli {

// The event's console line including its line feed; empty for kinds that
// print nothing. With `showTarget`, a received webhook's line also names
// the target it goes to (when rules choose between several).
std::string renderEvent(const tunnel::Event& e, bool showTarget = false);

// The line written once output moves again after lines had to be dropped.
std::string droppedLinesNotice(std::size_t count);

// Writes each event's line to standard output on a writer thread of its
// own, each line whole and in order; the lines that came within a
// millisecond go out together in one write. Emit never waits for the
// output, so a paused terminal or a stalled pipe cannot hold up the
// tunnel. Lines wait in a
// bounded queue; those that do not fit are counted and the count is written
// once output moves again. Safe to call from many threads at once.
class cliEmitter final : public tunnel::Emitter {
 public:
  struct Options {
    std::size_t queueBytes = std::size_t{1} << 20;  // lines waiting for the writer, at most
    // Turns an event into its line (empty: nothing is written).
    std::function<std::string(const tunnel::Event&)> render = [](const tunnel::Event& e) { return renderEvent(e); };
    // The line that tells how many lines were dropped.
    std::function<std::string(std::size_t)> droppedNotice = droppedLinesNotice;
  };

  cliEmitter();
  explicit cliEmitter(Options options);
  // Writes what is queued, waiting at most two seconds for a blocked output.
  ~cliEmitter() override;
  cliEmitter(const cliEmitter&) = delete;
  cliEmitter& operator=(const cliEmitter&) = delete;

  void Emit(const tunnel::Event& e) override;

  // Waits until every line queued so far has been written; false when
  // `limit` passed first.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  std::function<std::string(const tunnel::Event&)> render_;
};

}  // namespace zv::cli
