#pragma once
// The stand-ins' per-user state: one folder holding the registered tasks and
// the user environment variables stored by setx. The folder is
// $ZV_STANDIN_STATE when set (tests isolate it this way), else
// $XDG_STATE_HOME/zendrova-standins, else ~/.local/state/zendrova-standins.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::standin {

std::string stateDir();

// Writes a state file whole (temporary file and rename), creating the folders (0700).
Result<void> writeStateFile(const std::string& path, std::string_view contents);

// The variables stored for the user, by name.
Result<std::map<std::string, std::string>> loadUserEnvironment();
// Stores one variable, replacing a variable of the same name in any letter case.
Result<void> storeUserVariable(const std::string& name, const std::string& value);

}  // namespace zv::standin
