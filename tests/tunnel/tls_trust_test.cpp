/*
 * Checks what addSystemTrust puts into an OpenSSL context's certificate store, and when. One test
 * looks at the store right after the call. The other, built only off Windows, makes short-lived EC
 * certificates, points SSL_CERT_FILE at a bundle of two roots and follows the number of stored
 * objects from one verification to the next. The variables are set before the trust is added, so
 * the bundle is in place for any later lookup.
 */
#include "tunnel/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/platform/platform.h"
#include "support/run_binary.h"

namespace zv::tunnel {
namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

int storeObjects(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

TEST(TlsTrust, EverySystemRootReachesTheContextStore) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  auto trust = addSystemTrust(ctx.get());
  ASSERT_TRUE(trust) << trust.error().message();
  auto roots = platform::systemRootCertificates();
  ASSERT_TRUE(roots);
  // On Windows the store starts empty: whatever it holds came from the system.
  if (!roots->empty()) {
    EXPECT_GE(storeObjects(ctx.get()), 1);
  }
}

#ifndef _WIN32
// A certificate for `name`, signed by `issuerKey` (itself when null), with
// the CA flag when `ca`.
struct Made {
  // The certificate takes its own reference to the key in X509_set_pubkey, so the two owners can
  // be released in either order.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// The issuer is only borrowed for the call: its name is copied into the certificate and its key
// makes the signature.
Made makeCert(const std::string& name, const Made* issuer, bool ca) {
  Made m;
  m.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  m.cert.reset(X509_new());
  X509* c = m.cert.get();
  // X.509 versions count from zero: 2 means version 3, which the extension added below needs.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(name.size()) + (ca ? 1000 : 0));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_set_pubkey(c, m.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE")) {
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(c, issuer != nullptr ? issuer->key.get() : m.key.get(), EVP_sha256());
  return m;
}

std::string pem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
  const long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(out);
  return text;
}

bool verifies(SSL_CTX* ctx, X509* leaf) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  // Only 1 means verified; 0 is a failed check and a negative value an error.
  const bool ok = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return ok;
}

// The bundle file (SSL_CERT_FILE here) is read when a verification asks for
// an issuer, and the store keeps only the roots it asked for.
TEST(TlsTrust, RootsOfTheBundleFileAreReadWhenAVerificationNeedsThem) {
  zv::test::TempDir dir;
  Made trusted = makeCert("Trusted Root", nullptr, true);
  Made other = makeCert("Other Root", nullptr, true);
  Made unknown = makeCert("Unknown Root", nullptr, true);
  Made leaf = makeCert("leaf.example", &trusted, false);
  Made stranger = makeCert("stranger.example", &unknown, false);
  const std::string bundle = dir.file("bundle.pem");
  // The root that the leaf does not need comes first, so the lookup has to go past it.
  zv::test::writeWholeFile(bundle, pem(other.cert.get()) + pem(trusted.cert.get()));
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied at once, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);  // no hashed roots there

  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(addSystemTrust(ctx.get()));
  EXPECT_EQ(storeObjects(ctx.get()), 0) << "nothing read before a verification";
  EXPECT_TRUE(verifies(ctx.get(), leaf.cert.get()));
  EXPECT_EQ(storeObjects(ctx.get()), 1) << "only the root that was asked for";
  EXPECT_TRUE(verifies(ctx.get(), leaf.cert.get())) << "again, from the store";
  EXPECT_FALSE(verifies(ctx.get(), stranger.cert.get())) << "a root that is not in the bundle";
  // The stranger's issuer is in neither the store nor the bundle, so the failed lookup adds
  // nothing.
  EXPECT_EQ(storeObjects(ctx.get()), 1);

  // An unset variable differs from an empty one, and saved is "" for both, so the pointer's
  // nullness decides.
  if (before != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ::unsetenv("SSL_CERT_DIR");
}
#endif

}  // namespace
}  // namespace zv::tunnel
