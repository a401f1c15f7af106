#pragma once
// Where the stored login lives. The commands hand one store to everything
// below them (the API client's refresh, the tunnel's handshake and reload),
// so that nothing there opens the login file by its path and tests can keep
// the login in memory.

#include <optional>
#include <string>

#include "api/credentials.h"
#include "base/error.h"

namespace zv::api {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A missing login is an error that isNotExist() recognises.
  virtual Result<Credentials> load() = 0;
  virtual Result<void> save(const Credentials& creds) = 0;
  // A missing login is an error that isNotExist() recognises.
  virtual Result<void> remove() = 0;
  // Where the login is kept, for messages.
  virtual std::string path() const = 0;
};

// The credentials file under the user's home folder.
class FileCredentialStore final : public CredentialStore {
 public:
  Result<Credentials> load() override { return LoadCredentials(); }
  Result<void> save(const Credentials& creds) override { return SaveCredentials(creds); }
  Result<void> remove() override { return DeleteCredentials(); }
  std::string path() const override { return CredentialsPath(); }
};

// A login kept in memory (tests, and runs that must leave the file alone).
class MemoryCredentialStore final : public CredentialStore {
 public:
  MemoryCredentialStore() = default;
  explicit MemoryCredentialStore(Credentials creds) : creds_(std::move(creds)) {}
  Result<Credentials> load() override;
  Result<void> save(const Credentials& creds) override;
  Result<void> remove() override;
  std::string path() const override { return "memory:credentials.json"; }
  const std::optional<Credentials>& stored() const { return creds_; }
  int saves() const { return saves_; }

 private:
  std::optional<Credentials> creds_;
  int saves_ = 0;
};

}  // namespace zv::api
