#pragma once
// Replaceable hooks through which the commands reach the local state store
// and the API client's constructor. Tests swap them.

#include <functional>
#include <string>

#include "api/client.h"
#include "api/config.h"
#include "api/credentials.h"

namespace zv::cli {

extern std::function<Result<api::Credentials>()> loadCredentials;
extern std::function<Result<void>()> deleteCredentials;
extern std::function<Result<api::ServiceConfig>()> loadServiceConfig;
extern std::function<Result<void>(const api::ServiceConfig&)> saveServiceConfig;
extern std::function<std::string()> serviceConfigPath;
extern std::function<std::string()> configDir;
extern std::function<std::string()> defaultLogPath;
extern std::function<std::string()> defaultInstallPath;
// The API client's constructor: the given record (not copied), or the stored one when null.
extern std::function<Result<api::APIClient>(api::Credentials*)> newAPIClient;

}  // namespace zv::cli
