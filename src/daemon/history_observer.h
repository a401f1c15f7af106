#pragma once
// The delivery history as the daemon keeps it: each finished delivery of
// the tunnel becomes a record for the recorder.

#include <functional>
#include <optional>
#include <string_view>

#include "history/record.h"
#include "history/recorder.h"
#include "tunnel/delivery_observer.h"

namespace zv::daemon {

// The record of a delivery the tunnel finished; takes what was sent out of `d`.
history::Record recordOf(tunnel::FinishedDelivery& d);

class RecordingObserver final : public tunnel::DeliveryObserver {
 public:
  // The signature check made when a delivery arrived, taken by its ID.
  using SignatureSource = std::function<std::optional<history::SignatureCheck>(std::string_view deliveryID)>;

  explicit RecordingObserver(history::Recorder& recorder, SignatureSource signatures = {})
      : recorder_(recorder), signatures_(std::move(signatures)) {}
  void deliveryFinished(tunnel::FinishedDelivery& d) override {
    history::Record r = recordOf(d);
    if (signatures_) {
      if (auto check = signatures_(d.deliveryID)) r.signature = std::move(*check);
    }
    recorder_.record(std::move(r));
  }

 private:
  history::Recorder& recorder_;
  SignatureSource signatures_;
};

}  // namespace zv::daemon
