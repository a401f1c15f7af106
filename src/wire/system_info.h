#pragma once
// The host description sent in the auth message and in ping answers, in the
// form both ends of the tunnel read and write.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zv::wire {

struct SystemInfo {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::int64_t CPUCount = 0;
  std::int64_t TotalMemoryMB = 0;
  std::string ToolchainVersion;
  std::int64_t PID = 0;
  // Written as null when empty.
  std::vector<std::string> IPAddresses;
  std::int64_t UptimeSec = 0;
  bool InContainer = false;
  // Left out of the JSON form when empty.
  std::string ContainerID;
  std::string Username;

  bool operator==(const SystemInfo&) const = default;
};

// The wire form, keys in field order.
ordered_json systemInfoJSON(const SystemInfo& info);
Result<SystemInfo> decodeSystemInfo(const json& value);

}  // namespace zv::wire
