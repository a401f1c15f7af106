#include "api/credential_store.h"

#include <cerrno>

namespace zv::api {

Result<Credentials> MemoryCredentialStore::load() {
  if (!creds_) return fail(systemError("open", path(), ENOENT));
  return *creds_;
}

Result<void> MemoryCredentialStore::save(const Credentials& creds) {
  creds_ = creds;
  ++saves_;
  return {};
}

Result<void> MemoryCredentialStore::remove() {
  if (!creds_) return fail(systemError("remove", path(), ENOENT));
  creds_.reset();
  return {};
}

}  // namespace zv::api
