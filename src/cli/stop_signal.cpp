/*
 * Forwards the StopSignal interface to a platform::StopSignals member, so the watching lasts
 * exactly as long as the object that watchProcessStopSignals hands to the caller.
 */
#include "cli/stop_signal.h"

#include "base/platform/platform.h"

namespace zv::cli {

namespace {

class ProcessStopSignal final : public StopSignal {
 public:
  std::stop_token token() const override { return signals_.token(); }
  int signal() const override { return signals_.signal(); }
  void endProcess() override { signals_.endProcess(); }

 private:
  platform::StopSignals signals_;
};

}  // namespace

std::unique_ptr<StopSignal> watchProcessStopSignals() { return std::make_unique<ProcessStopSignal>(); }

}  // namespace zv::cli
