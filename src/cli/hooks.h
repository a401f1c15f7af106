#pragma once
// Replaceable hooks through which the commands reach the local state store
// and the API client's constructor. Tests swap them.

#include <functional>
#include <string>

#include "daemon/client.h"
#include "daemon/config.h"
#include "daemon/credentials.h"

namespace zv::cli {

extern std::function<Result<daemon::Credentials>()> loadCredentials;
extern std::function<Result<void>()> deleteCredentials;
extern std::function<Result<daemon::ServiceConfig>()> loadServiceConfig;
extern std::function<Result<void>(const daemon::ServiceConfig&)> saveServiceConfig;
extern std::function<std::string()> serviceConfigPath;
extern std::function<std::string()> configDir;
extern std::function<std::string()> defaultLogPath;
extern std::function<std::string()> defaultInstallPath;
// The API client's constructor: the given record (not copied), or the stored one when null.
extern std::function<Result<daemon::APIClient>(daemon::Credentials*)> newAPIClient;

}  // namespace zv::cli
