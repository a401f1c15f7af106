/*
 * Binds each hook to its api function during static initialisation. Other static initialisers must
 * not call them, since the order across source files is not fixed. Replacing one is
 * unsynchronised, so do it while no other thread calls it.
 */
#include "cli/hooks.h"

namespace zv::cli {

std::function<Result<api::Credentials>()> loadCredentials = api::LoadCredentials;
std::function<Result<void>()> deleteCredentials = api::DeleteCredentials;
std::function<Result<api::ServiceConfig>()> loadServiceConfig = api::LoadServiceConfig;
std::function<Result<void>(const api::ServiceConfig&)> saveServiceConfig = api::SaveServiceConfig;
std::function<std::string()> serviceConfigPath = api::ServiceConfigPath;
std::function<std::string()> configDir = api::ConfigDir;
std::function<std::string()> defaultLogPath = api::DefaultLogPath;
std::function<std::string()> defaultInstallPath = api::DefaultInstallPath;
std::function<Result<api::APIClient>(api::Credentials*)> newAPIClient = api::NewAPIClient;

}  // namespace zv::cli
