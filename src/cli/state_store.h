#pragma once
// The local state the commands read and change: the stored login, the
// service configuration, and where the service's files live.

#include <string>

#include "api/config.h"
#include "api/credential_store.h"
#include "api/credentials.h"
#include "base/error.h"

namespace zv::cli {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored login, handed on to what the commands run.
  virtual api::CredentialStore& credentialStore() = 0;
  Result<api::Credentials> loadCredentials() { return credentialStore().load(); }
  // A missing file is an error that isNotExist() recognises.
  Result<void> deleteCredentials() { return credentialStore().remove(); }
  std::string credentialsPath() { return credentialStore().path(); }
  virtual Result<api::ServiceConfig> loadServiceConfig() = 0;
  virtual Result<void> saveServiceConfig(const api::ServiceConfig& config) = 0;
  virtual std::string serviceConfigPath() = 0;
  virtual std::string configDir() = 0;
  virtual std::string defaultLogPath() = 0;
  virtual std::string defaultInstallPath() = 0;
};

// The files under the user's folders.
class FileStateStore final : public StateStore {
 public:
  api::CredentialStore& credentialStore() override { return credentials_; }
  Result<api::ServiceConfig> loadServiceConfig() override { return api::LoadServiceConfig(); }
  Result<void> saveServiceConfig(const api::ServiceConfig& config) override { return api::SaveServiceConfig(config); }
  std::string serviceConfigPath() override { return api::ServiceConfigPath(); }
  std::string configDir() override { return api::ConfigDir(); }
  std::string defaultLogPath() override { return api::DefaultLogPath(); }
  std::string defaultInstallPath() override { return api::DefaultInstallPath(); }

 private:
  api::FileCredentialStore credentials_;
};

}  // namespace zv::cli
