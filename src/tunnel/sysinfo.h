#pragma once
// How each value of the host description is collected.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/system_info.h"

namespace zv::tunnel {

// A fresh description of this host; nothing is cached between calls.
wire::SystemInfo CollectSystemInfo();

// Name and release of the compiler that built the program ("gcc 12.2.0").
std::string toolchainVersion();

// The host's addresses other than loopback and link-local, in the system's
// order; empty when there are none or they cannot be listed.
std::vector<std::string> getNonLoopbackIPs();

// The filter and text form used by getNonLoopbackIPs, for 4- or 16-byte
// addresses.
bool isLoopbackOrLinkLocal(std::span<const std::uint8_t> addr);
// Dotted decimal for IPv4, RFC 5952 text for IPv6; empty for other sizes.
std::string ipAddressText(std::span<const std::uint8_t> addr);

// Whether the process runs in a container, and the container's short id.
std::pair<bool, std::string> detectContainer();
// The same, with every file looked up below `root` ("" for the real root).
std::pair<bool, std::string> detectContainerUnder(std::string_view root);

std::string readContainerID();
std::string readContainerIDUnder(std::string_view root);

// The first 12 characters of the first container id found in a cgroup
// file, or empty.
std::string extractContainerIDFromCgroup(std::string_view text);

// True when every character is a hexadecimal digit (true for "").
bool isHex(std::string_view text);

}  // namespace zv::tunnel
