// POSIX implementation of the host information functions.
#ifndef _WIN32

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

int countProcessors() {
  // The CPUs this process may run on, like the affinity mask the runtime
  // schedules against; grow the set for machines with more than 1024 CPUs.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (n > 0) return n;
      break;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Counted while the program starts, not on first use.
[[maybe_unused]] const int startupProcessorCount = logicalProcessorCount();

}  // namespace

int logicalProcessorCount() {
  static const int count = countProcessors();
  return count;
}

void lowerThreadPriority() {
#ifdef __linux__
  // The lowest niceness: when both want a processor, a normal thread gets
  // about 98 % of it; when the processor is idle, this one runs at full speed.
  constexpr int lowNiceness = 19;
  // On Linux a thread has a niceness of its own; elsewhere it would be the
  // whole process's, so leave it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowNiceness);
#endif
}

std::string userName() {
  long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
    return found->pw_name;
  }
}

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(systemError("getifaddrs", "", errno));
  std::vector<InterfaceAddress> out;
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Unicast addresses are the ones that come with a network prefix.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    InterfaceAddress a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      a.bytes.resize(4);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(it->ifa_addr);
      a.bytes.resize(16);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zv::platform

#endif
