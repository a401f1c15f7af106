#include "forward/in_flight_limit.h"

#include <algorithm>

#include <fmt/format.h>

namespace zv::forward {

namespace {

// Kept free for what must never starve: the tunnel's reconnections and its
// name lookups, token refreshes, the service log and its rotation, the
// history store, certificate files. A quarter of a small limit.
constexpr std::size_t maxReserve = 64;

}  // namespace

InFlightLimit::InFlightLimit(std::size_t maxInFlight, std::optional<platform::OpenFiles> files)
    : maxInFlight_(maxInFlight == 0 ? unlimited : maxInFlight) {
  if (!files) return;
  fileLimit_ = files->limit;
  const std::size_t reserve = std::min(maxReserve, files->limit / 4);
  const std::size_t taken = files->open + reserve;
  budget_ = files->limit > taken ? files->limit - taken : 1;
}

InFlightLimit InFlightLimit::forThisProcess(std::size_t maxInFlight) {
  return InFlightLimit(maxInFlight, platform::openFiles());
}

std::size_t InFlightLimit::fromDescriptors() const { return std::min(budget_.value_or(unlimited), ceiling_); }

std::size_t InFlightLimit::current() const { return std::max<std::size_t>(1, std::min(maxInFlight_, fromDescriptors())); }

void InFlightLimit::refused(std::size_t inFlight) { ceiling_ = std::max<std::size_t>(1, inFlight); }

void InFlightLimit::ended() {
  if (ceiling_ == unlimited) return;
  ++ceiling_;
  if (ceiling_ >= std::min(maxInFlight_, budget_.value_or(unlimited))) ceiling_ = unlimited;
}

std::string InFlightLimit::waitingFor() const {
  if (maxInFlight_ != unlimited && maxInFlight_ <= fromDescriptors()) {
    return fmt::format("a free slot (--max-in-flight {})", maxInFlight_);
  }
  if (fileLimit_) return fmt::format("a free descriptor (open-file limit {})", *fileLimit_);
  return "a free descriptor";
}

}  // namespace zv::forward
