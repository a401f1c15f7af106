#pragma once
// The delivery history as `listen` keeps it: an emitter that
// passes every event on and hands each finished delivery to the recorder.

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/context.h"
#include "cli/history_flags.h"
#include "history/recorder.h"
#include "tunnel/events.h"

namespace zv::cli {

// The record of a delivery the tunnel finished; takes what was sent out of `d`.
history::Record recordOf(tunnel::FinishedDelivery& d);

class recordingEmitter final : public tunnel::Emitter {
 public:
  recordingEmitter(tunnel::Emitter& inner, history::Recorder& recorder) : inner_(inner), recorder_(recorder) {}
  void Emit(const tunnel::Event& e) override { inner_.Emit(e); }
  void Arriving(tunnel::Event& received, std::string_view body) override { inner_.Arriving(received, body); }
  void Finished(tunnel::FinishedDelivery& d) override;

 private:
  tunnel::Emitter& inner_;
  history::Recorder& recorder_;
};

// A recorder for the history in the configuration folder; its notices
// become `info` events of `emitter`.
// `written` (may be empty) gets each stored batch, on the writer thread.
std::unique_ptr<history::Recorder> startRecorder(
    Context& ctx, const HistoryFlags& flags, tunnel::Emitter& emitter,
    std::function<void(const std::vector<history::Record>&)> written = {});

}  // namespace zv::cli
