#include "tunnel/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/platform/platform.h"

namespace zv::tunnel {

namespace {

// OpenSSL's default bundle file, or the one SSL_CERT_FILE names.
std::string bundleFile() {
  const char* given = std::getenv(X509_get_default_cert_file_env());
  return given != nullptr && *given != '\0' ? given : X509_get_default_cert_file();
}

// A lookup that reads the bundle file when a verification asks for an
// issuer, and keeps only the roots it asked for. OpenSSL's own file lookup
// parses the whole bundle (about 150 roots on a Debian system, close to a
// mebibyte once decoded) into the store up front, and the store lives as
// long as the tunnel's connection: all of it held while only one root is
// ever used (0.7 MiB of an idle wss tunnel's memory). The cost moves to the
// handshake: a read of the bundle (13 ms for Debian's) for each issuer the
// certificate folder does not have, once per connection, about what
// loading the whole bundle took.
int rootsBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  BIO* in = BIO_new_file(bundleFile().c_str(), "r");
  if (in == nullptr) {
    ERR_clear_error();
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool any = false;
  while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
    // Every root of that name goes to the store, as the file lookup would
    // have them there.
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) any = true;
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the file reads as an error
  if (!any) return 0;
  // What a lookup hands back is borrowed from the store (OpenSSL's own
  // lookups copy the store's object without a reference of their own, and
  // the caller takes its own): the store's certificate, with the reference
  // set1 takes given back.
  int ok = 0;
  if (X509_STORE_lock(store) == 1) {
    X509_OBJECT* kept = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
    if (cert != nullptr && X509_OBJECT_set1_X509(found, cert) == 1) {
      X509_free(cert);
      ok = 1;
    }
    X509_STORE_unlock(store);
  }
  return ok;
}

X509_LOOKUP_METHOD* rootsOnDemand() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zendrova: roots from the bundle file on demand");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, rootsBySubject);
    return m;
  }();
  return method;
}

}  // namespace

Result<void> addSystemTrust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // OpenSSL's default places, as SSL_CTX_set_default_verify_paths has them:
  // the certificate folder (SSL_CERT_DIR), read by subject hash as needed,
  // first; then the bundle file (SSL_CERT_FILE), read on demand.
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()); dir != nullptr) {
    (void)X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  if (X509_LOOKUP_METHOD* method = rootsOnDemand(); method == nullptr || X509_STORE_add_lookup(store, method) == nullptr) {
    // Without the lookup: the whole bundle, as before.
    (void)X509_STORE_load_file(store, bundleFile().c_str());
  }
  ERR_clear_error();
  auto roots = platform::systemRootCertificates();
  if (!roots) return fail(roots.error());
  std::size_t added = 0;
  for (const std::string& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;  // a duplicate counts as added
    X509_free(cert);
  }
  ERR_clear_error();
  if (!roots->empty() && added == 0) {
    return fail("none of the " + std::to_string(roots->size()) + " system root certificates could be used");
  }
  return {};
}

}  // namespace zv::tunnel
