// Windows implementation of the host information functions.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/platform/windows_util.h"

#include <iphlpapi.h>

#include <bit>
#include <cstring>
#include <vector>

#include "base/platform/platform.h"

namespace zv::platform {

namespace {

// Tries the affinity mask first and falls back to the system-wide count, so the result is at least
// 1 whatever the calls return.
int countProcessors() {
  // The processors of the process's affinity mask, as the runtime schedules
  // against; machines with several processor groups count them all.
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetActiveProcessorGroupCount() <= 1 && ::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask)) {
    // Each set bit is one processor the process may run on: a mask of binary 1011 gives 3. An
    // empty mask falls through to the count below.
    int n = std::popcount(static_cast<unsigned long long>(processMask));
    if (n > 0) return n;
  }
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Counted while the program starts, not on first use.
[[maybe_unused]] const int startupProcessorCount = logicalProcessorCount();

}  // namespace

int logicalProcessorCount() {
  // Initialised once, on the first call, so later changes to the affinity mask don't alter the
  // result.
  static const int count = countProcessors();
  return count;
}

// Affects the calling thread only; a failure is ignored and leaves the priority as it was.
void lowerThreadPriority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

std::string userName() {
  // "DOMAIN\user" of the account the process runs as (its token's user).
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return "";
  win::OwnedHandle token(rawToken);
  // The first call has no buffer and is expected to fail; it only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return "";
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return "";
  // The SID lies inside `buf`, which must therefore outlive the lookups below.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::wstring name(256, L'\0'), domain(256, L'\0');
  for (;;) {
    DWORD nameLen = static_cast<DWORD>(name.size()), domainLen = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) {
      // On success the lengths leave out the terminating null, so this trims the buffers to the
      // text.
      name.resize(nameLen);
      domain.resize(domainLen);
      return win::narrow(domain) + "\\" + win::narrow(name);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
    // When a buffer was too small, the lengths hold the sizes required, and the lookup is repeated
    // with those.
    name.resize(nameLen);
    domain.resize(domainLen);
  }
}

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // A call that overflows stores the size needed in `size`. The adapters can change between calls,
  // so a retry may overflow again; four attempts bound the loop.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no addresses to report is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != ERROR_SUCCESS) return fail(win::systemError("GetAdaptersAddresses", "", rc));

  std::vector<InterfaceAddress> out;
  // The list's nodes and the socket addresses they point to all lie in `buf`.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress addr;
      if (sa->sa_family == AF_INET) {
        addr.bytes.resize(4);
        // The bytes are copied as they stand, in network order, so the length of 4 or 16 tells
        // IPv4 from IPv6.
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        addr.bytes.resize(16);
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace zv::platform

#endif
