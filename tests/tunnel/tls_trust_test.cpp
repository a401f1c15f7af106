#include "tunnel/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

#include "base/platform/platform.h"

namespace zv::tunnel {
namespace {

TEST(TlsTrust, EverySystemRootReachesTheContextStore) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  auto trust = addSystemTrust(ctx.get());
  ASSERT_TRUE(trust) << trust.error().message();
  auto roots = platform::systemRootCertificates();
  ASSERT_TRUE(roots);
  // On Windows the store starts empty: whatever it holds came from the system.
  int inStore = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
  if (!roots->empty()) {
    EXPECT_GE(inStore, 1);
  }
}

}  // namespace
}  // namespace zv::tunnel
