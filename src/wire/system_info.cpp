/*
 * Converts the host description to its JSON form and back. Both directions spell out the key names
 * separately, so a renamed or added field has to be changed in both functions.
 */
#include "wire/system_info.h"

namespace zv::wire {

ordered_json systemInfoJSON(const SystemInfo& info) {
  ordered_json j;
  j["hostname"] = info.Hostname;
  j["os"] = info.OS;
  j["arch"] = info.Arch;
  j["cpu_count"] = info.CPUCount;
  j["total_memory_mb"] = info.TotalMemoryMB;
  // The key keeps the name the relay has always used for this field.
  j["go_version"] = info.ToolchainVersion;
  j["pid"] = info.PID;
  // The explicit null keeps the key present; an empty vector would otherwise be written as [].
  j["ip_addresses"] = info.IPAddresses.empty() ? ordered_json(nullptr) : ordered_json(info.IPAddresses);
  j["uptime_sec"] = info.UptimeSec;
  j["in_container"] = info.InContainer;
  // When the key is left out, reading gives the empty default again, so the record survives the
  // round trip.
  if (!info.ContainerID.empty()) j["container_id"] = info.ContainerID;
  j["username"] = info.Username;
  return j;
}

Result<SystemInfo> decodeSystemInfo(const json& value) {
  SystemInfo s;
  // Each call ties a key to a field and its expected JSON type; finish() reports whether reading
  // succeeded, and a partly filled record is not returned.
  auto read = FieldReader(value, "SystemInfo")
                  .text("hostname", s.Hostname)
                  .text("os", s.OS)
                  .text("arch", s.Arch)
                  .integer("cpu_count", s.CPUCount)
                  .integer("total_memory_mb", s.TotalMemoryMB)
                  .text("go_version", s.ToolchainVersion)
                  .integer("pid", s.PID)
                  .textList("ip_addresses", s.IPAddresses)
                  .integer("uptime_sec", s.UptimeSec)
                  .boolean("in_container", s.InContainer)
                  .text("container_id", s.ContainerID)
                  .text("username", s.Username)
                  .finish();
  if (!read) return fail(read.error());
  return s;
}

}  // namespace zv::wire
