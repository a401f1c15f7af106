#pragma once
// The local state the commands read and change: the stored login, the
// service configuration, and where the service's files live.

#include <string>

#include "api/config.h"
#include "api/credentials.h"
#include "base/error.h"

namespace zv::cli {

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<api::Credentials> loadCredentials() = 0;
  // A missing file is an error that isNotExist() recognises.
  virtual Result<void> deleteCredentials() = 0;
  virtual std::string credentialsPath() = 0;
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
  Result<api::Credentials> loadCredentials() override { return api::LoadCredentials(); }
  Result<void> deleteCredentials() override { return api::DeleteCredentials(); }
  std::string credentialsPath() override { return api::CredentialsPath(); }
  Result<api::ServiceConfig> loadServiceConfig() override { return api::LoadServiceConfig(); }
  Result<void> saveServiceConfig(const api::ServiceConfig& config) override { return api::SaveServiceConfig(config); }
  std::string serviceConfigPath() override { return api::ServiceConfigPath(); }
  std::string configDir() override { return api::ConfigDir(); }
  std::string defaultLogPath() override { return api::DefaultLogPath(); }
  std::string defaultInstallPath() override { return api::DefaultInstallPath(); }
};

}  // namespace zv::cli
