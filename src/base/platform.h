#pragma once
// The platform layer: everything that differs between Windows and POSIX.
// The interface uses only standard C++ types; platform_posix*.cpp holds the
// POSIX implementation, platform_windows*.cpp the Windows one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::platform {

// ---- build platform ----
std::string_view osName();            // "linux", "windows"
std::string_view archName();          // "amd64"
char pathSeparator();                 // '/' or '\\'
std::string_view executableSuffix();  // "" or ".exe"

// ---- environment ----
// The value of an environment variable; empty when unset.
std::string getEnv(std::string_view name);
// True and the value when the variable is set (possibly to "").
bool lookupEnv(std::string_view name, std::string& value);
Result<void> setEnv(std::string_view name, std::string_view value);

// ---- the user and the process ----
// The current user's home folder; empty when it cannot be determined.
std::string homeDir();
std::string hostName();  // empty when unreadable
int processId();
// Path of the running program file.
Result<std::string> executablePath();
// The path with every symbolic link resolved.
Result<std::string> resolveSymlinks(std::string_view path);

// ---- files ----
// Creates the folder and its missing parents with the given mode.
Result<void> makeDirs(std::string_view path, unsigned mode);
Result<std::string> readFile(std::string_view path);
// Creates the file with `mode` or truncates an existing one (keeping its mode).
Result<void> writeFile(std::string_view path, std::string_view data, unsigned mode);
Result<void> removeFile(std::string_view path);
bool fileExists(std::string_view path);

// ---- console ----
// Windows only: when started by double-click from Explorer, explains that this
// is a console program, waits five seconds and exits with status 1.
void exitIfStartedFromDesktop();

// ---- console input (login) ----

// ---- host information (system info) ----

// ---- standard streams (service logging) ----

}  // namespace zv::platform
