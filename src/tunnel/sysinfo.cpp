#include "tunnel/sysinfo.h"

#include <array>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/platform/platform.h"
#include "base/unicode_text.h"

namespace zv::tunnel {

std::string toolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so this branch has to come before the gcc one.
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("msvc {}", _MSC_FULL_VER);
#else
  return "unknown";
#endif
}

namespace {

// The mapped form is ten zero bytes, FF FF, then the four IPv4 bytes, as in ::ffff:10.0.0.1.
bool isIPv4Mapped(std::span<const std::uint8_t> a) {
  if (a.size() != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

std::string ipv4Text(std::span<const std::uint8_t> a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace

bool isLoopbackOrLinkLocal(std::span<const std::uint8_t> a) {
  std::span<const std::uint8_t> v4;
  if (a.size() == 4) {
    v4 = a;
  } else if (isIPv4Mapped(a)) {
    v4 = a.subspan(12);
  }
  if (!v4.empty()) return v4[0] == 127 || (v4[0] == 169 && v4[1] == 254);
  if (a.size() != 16) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
  for (std::size_t i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1;  // ::1
}

std::string ipAddressText(std::span<const std::uint8_t> a) {
  if (a.size() == 4) return ipv4Text(a);
  if (a.size() != 16) return "";
  if (isIPv4Mapped(a)) return "::ffff:" + ipv4Text(a.subspan(12));
  std::array<unsigned, 8> groups{};
  // Each group joins two bytes, high byte first: 20 01 becomes 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
  // The longest run of at least two zero groups (the first of equal runs)
  // becomes "::".
  int bestStart = -1;
  // Starting at 1 with a strict comparison below keeps a lone zero group as "0" and lets the first
  // of equal runs win: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // No separator is added right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::vector<std::string> getNonLoopbackIPs() {
  auto addrs = platform::interfaceAddresses();
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    if (isLoopbackOrLinkLocal(a.bytes)) continue;
    if (std::string text = ipAddressText(a.bytes); !text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool isHex(std::string_view text) {
  for (char c : text) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

// Looks at the text after the last slash of each line.
// "0::/system.slice/docker-0123456789abcdef.scope" is not plain hex, so the prefix and suffix are
// cut and "0123456789ab" is returned. After a known prefix only the length is checked, not the
// digits.
std::string extractContainerIDFromCgroup(std::string_view text) {
  constexpr std::size_t idLength = 12;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    auto slash = line.rfind('/');
    std::string_view piece = trimSpace(slash == std::string_view::npos ? line : line.substr(slash + 1));
    if (piece.size() >= idLength && isHex(piece)) return std::string(piece.substr(0, idLength));
    for (std::string_view prefix : {std::string_view("docker-"), std::string_view("cri-containerd-")}) {
      if (!piece.starts_with(prefix)) continue;
      std::string_view rest = piece.substr(prefix.size());
      // Removed before the length test, so the suffix cannot help a short id reach 12 characters.
      if (rest.ends_with(".scope")) rest.remove_suffix(6);
      if (rest.size() >= idLength) return std::string(rest.substr(0, idLength));
    }
    // Tested after the line was examined, so a last line without a newline still counts.
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
}

std::string readContainerIDUnder(std::string_view root) {
  auto text = platform::readFile(std::string(root) + "/proc/self/cgroup");
  if (!text) return "";
  return extractContainerIDFromCgroup(*text);
}

std::string readContainerID() { return readContainerIDUnder(""); }

std::pair<bool, std::string> detectContainerUnder(std::string_view root) {
  // The marker file alone decides the answer; the id may still be empty.
  if (platform::fileExists(std::string(root) + "/.dockerenv")) return {true, readContainerIDUnder(root)};
  if (auto text = platform::readFile(std::string(root) + "/proc/1/cgroup")) {
    for (std::string_view mark : {"docker", "containerd", "lxc", "kubepods"}) {
      // The id comes from the same text as the mark, and is empty when no line has a usable one.
      if (text->find(mark) != std::string::npos) return {true, extractContainerIDFromCgroup(*text)};
    }
  }
  return {false, ""};
}

std::pair<bool, std::string> detectContainer() { return detectContainerUnder(""); }

wire::SystemInfo CollectSystemInfo() {
  wire::SystemInfo s;
  s.OS = std::string(platform::osName());
  s.Arch = std::string(platform::archName());
  s.ToolchainVersion = toolchainVersion();
  s.CPUCount = platform::logicalProcessorCount();
  s.PID = platform::processId();
  s.Hostname = platform::hostName();
  s.Username = platform::userName();
  s.IPAddresses = getNonLoopbackIPs();
  s.TotalMemoryMB = 0;
  s.UptimeSec = 0;
  auto [inContainer, id] = detectContainer();
  s.InContainer = inContainer;
  s.ContainerID = std::move(id);
  return s;
}

}  // namespace zv::tunnel
