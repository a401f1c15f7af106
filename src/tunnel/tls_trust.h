#pragma once
// The trusted root certificates of the tunnel's TLS context: OpenSSL's
// default files and folders, and on Windows the system certificate store.

#include <openssl/ssl.h>

#include "base/error.h"

namespace zv::tunnel {

// Adds the platform's trusted roots to the context's certificate store.
// Certificates the store cannot take are skipped; it fails only when the
// system store cannot be read or none of its certificates could be added.
Result<void> addSystemTrust(SSL_CTX* ctx);

}  // namespace zv::tunnel
