#include "cli/hooks.h"

namespace zv::cli {

std::function<Result<daemon::Credentials>()> loadCredentials = daemon::LoadCredentials;
std::function<Result<void>()> deleteCredentials = daemon::DeleteCredentials;
std::function<Result<daemon::ServiceConfig>()> loadServiceConfig = daemon::LoadServiceConfig;
std::function<Result<void>(const daemon::ServiceConfig&)> saveServiceConfig = daemon::SaveServiceConfig;
std::function<std::string()> serviceConfigPath = daemon::ServiceConfigPath;
std::function<std::string()> configDir = daemon::ConfigDir;
std::function<std::string()> defaultLogPath = daemon::DefaultLogPath;
std::function<std::string()> defaultInstallPath = daemon::DefaultInstallPath;
std::function<Result<daemon::APIClient>(daemon::Credentials*)> newAPIClient = daemon::NewAPIClient;

}  // namespace zv::cli
