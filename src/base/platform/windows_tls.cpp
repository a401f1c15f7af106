// Windows implementation of the TLS trust functions: the trusted roots live
// in the system certificate store, not in files OpenSSL could find.
#ifdef _WIN32

#include "base/platform/windows_util.h"

#include <wincrypt.h>

#include "base/platform/platform.h"

namespace zv::platform {

bool usesSystemCertificateStore() { return true; }

Result<std::vector<std::string>> systemRootCertificates() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return fail(win::lastError("open certificate store", "ROOT"));
  std::vector<std::string> certs;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    certs.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return certs;
}

}  // namespace zv::platform

#endif
