#pragma once
// How many local requests may be in flight at once: no more than the user
// asked for (--max-in-flight), no more than the open-file limit leaves after
// a reserve for the tunnel, the logs and the history, and for a while no
// more than were under way when the system refused a descriptor anyway.
// The rest wait. Used on the forwarding thread only.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "base/open_files.h"

namespace zv::forward {

class InFlightLimit {
 public:
  // `maxInFlight` 0: no limit of the user's. `files`: the process's open
  // files as the forwarder starts; nothing where no such limit applies.
  InFlightLimit(std::size_t maxInFlight, std::optional<platform::OpenFiles> files);
  static InFlightLimit forThisProcess(std::size_t maxInFlight);

  // The most that may be in flight now; at least one.
  std::size_t current() const;
  bool allows(std::size_t inFlight) const { return inFlight < current(); }
  // Descriptors the forwarder may hold, kept-alive connections included;
  // nothing when there is no limit.
  std::optional<std::size_t> descriptorBudget() const { return budget_; }

  // A socket could not be opened for want of descriptors while `inFlight`
  // others were under way: no more than that start until some end.
  void refused(std::size_t inFlight);
  // A request in flight ended; after a refusal, one more is tried.
  void ended();

  // What a request that waited too long was waiting for, as an error's end.
  std::string waitingFor() const;

 private:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  std::size_t fromDescriptors() const;

  std::size_t maxInFlight_;
  std::optional<std::size_t> fileLimit_;
  std::optional<std::size_t> budget_;
  std::size_t ceiling_ = unlimited;  // lowered by a refusal
};

}  // namespace zv::forward
