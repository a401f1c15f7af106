#pragma once
// Certificate authorities trusted for local HTTPS targets in addition to the
// system's store (a development CA that signed a local server's certificate).

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::forward {

class TrustedCAs {
 public:
  // Every certificate in the PEM text; fails when it holds none or one does
  // not parse.
  static Result<std::shared_ptr<const TrustedCAs>> fromPEM(std::string_view pem);
  // The same from a file named by --ca-file: errors read "--ca-file: open
  // PATH: ..." or "--ca-file PATH: <why the text is no CA>".
  static Result<std::shared_ptr<const TrustedCAs>> fromFile(const std::string& path);

  ~TrustedCAs();
  TrustedCAs(const TrustedCAs&) = delete;
  TrustedCAs& operator=(const TrustedCAs&) = delete;

  // Adds the certificates to the trust store of an OpenSSL SSL_CTX.
  void addTo(void* sslContext) const;

 private:
  TrustedCAs() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::forward
