#pragma once
// The delivery history as the daemon keeps it: each finished delivery of
// the tunnel becomes a record for the recorder.

#include "history/record.h"
#include "history/recorder.h"
#include "tunnel/delivery_observer.h"

namespace zv::daemon {

// The record of a delivery the tunnel finished; takes what was sent out of `d`.
history::Record recordOf(tunnel::FinishedDelivery& d);

class RecordingObserver final : public tunnel::DeliveryObserver {
 public:
  explicit RecordingObserver(history::Recorder& recorder) : recorder_(recorder) {}
  void deliveryFinished(tunnel::FinishedDelivery& d) override { recorder_.record(recordOf(d)); }

 private:
  history::Recorder& recorder_;
};

}  // namespace zv::daemon
