/*
 * Loads trusted roots into an SSL_CTX: OpenSSL's default locations first, then each DER
 * certificate supplied by the platform.
 */
#include "tunnel/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "base/platform/platform.h"

namespace zv::tunnel {

Result<void> addSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  auto roots = platform::systemRootCertificates();
  if (!roots) return fail(roots.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::size_t added = 0;
  for (const std::string& der : *roots) {
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;  // a duplicate counts as added
    // The store holds its own reference, so ours is released either way.
    X509_free(cert);
  }
  // Skipped certificates can leave entries in the thread's error queue, which a later SSL call
  // could take for its own failure.
  ERR_clear_error();
  if (!roots->empty() && added == 0) {
    return fail("none of the " + std::to_string(roots->size()) + " system root certificates could be used");
  }
  return {};
}

}  // namespace zv::tunnel
