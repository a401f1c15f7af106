/*
 * Parses extra CA certificates once and adds them to OpenSSL contexts on demand. fromFile() reads
 * the text and hands it to fromPEM(), which returns a shared, constant object or an error, never a
 * partial set. addTo() can then be called for several contexts.
 */
#include "forward/trusted_cas.h"

#include <vector>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/platform/platform.h"

namespace zv::forward {

// Holds one reference to each certificate. A store takes its own when one is added, so freeing
// these leaves the stores intact.
struct TrustedCAs::Impl {
  std::vector<X509*> certs;
  ~Impl() {
    for (X509* c : certs) X509_free(c);
  }
};

// Defined here because destroying the unique_ptr needs the complete Impl.
TrustedCAs::~TrustedCAs() = default;

Result<std::shared_ptr<const TrustedCAs>> TrustedCAs::fromFile(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return failWrap("--ca-file", pem.error());
  auto cas = fromPEM(*pem);
  if (!cas) return failWrap(fmt::format("--ca-file {}", path), cas.error());
  return cas;
}

Result<std::shared_ptr<const TrustedCAs>> TrustedCAs::fromPEM(std::string_view pem) {
  std::shared_ptr<TrustedCAs> cas(new TrustedCAs());
  cas->impl_ = std::make_unique<Impl>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("out of memory");
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) cas->impl_->certs.push_back(cert);
  // The loop ends at the end of the text or at a block that does not parse;
  // only the first is fine.
  unsigned long last = ERR_peek_last_error();
  // Finding no further start line is how the PEM reader reports the normal end. Text without a
  // certificate ends this way too and is caught by the empty check below.
  bool clean = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!clean) return fail("a certificate in the file does not parse");
  if (cas->impl_->certs.empty()) return fail("no PEM certificate found");
  return std::shared_ptr<const TrustedCAs>(std::move(cas));
}

void TrustedCAs::addTo(void* sslContext) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr) return;
  // A certificate the store already holds is refused harmlessly.
  for (X509* c : impl_->certs) (void)X509_STORE_add_cert(store, c);
  ERR_clear_error();
}

}  // namespace zv::forward
