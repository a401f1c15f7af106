/*
 * Keeps the per-user state on disk, with the user's variables as one JSON object in
 * environment.json. Storing a variable loads the whole map, changes it in memory and writes the
 * whole file back. Nothing is cached, so each load sees what the last store wrote.
 */
#include "standin_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace zv::standin {

namespace {

std::string environmentPath() { return joinPath({stateDir(), "environment.json"}); }

}  // namespace

std::string stateDir() {
  if (auto dir = platform::getEnv("ZV_STANDIN_STATE"); !dir.empty()) return dir;
  if (auto xdg = platform::getEnv("XDG_STATE_HOME"); !xdg.empty()) return joinPath({xdg, "zendrova-standins"});
  return joinPath({platform::homeDir(), ".local", "state", "zendrova-standins"});
}

Result<void> writeStateFile(const std::string& path, std::string_view contents) {
  if (auto made = platform::makeDirs(dirName(path), 0700); !made) return made;
  return platform::replaceFile(path, contents, 0600);
}

Result<std::map<std::string, std::string>> loadUserEnvironment() {
  std::map<std::string, std::string> vars;
  auto text = platform::readFile(environmentPath());
  if (!text) {
    // No file yet means nothing was stored, so the first store starts from an empty map. Other
    // read errors are passed on.
    if (text.error().isNotExist()) return vars;
    return fail(text.error());
  }
  // With exceptions off, malformed text gives a discarded value, which is_object() also rejects.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return fail(fmt::format("{}: not a JSON object", environmentPath()));
  for (auto& [name, value] : doc.items()) {
    if (value.is_string()) vars[name] = value.get<std::string>();
  }
  return vars;
}

Result<void> storeUserVariable(const std::string& name, const std::string& value) {
  auto vars = loadUserEnvironment();
  // Stopping here keeps an unreadable or malformed file from being overwritten with just the new
  // variable.
  if (!vars) return fail(vars.error());
  // Windows variable names ignore letter case.
  std::erase_if(*vars, [&](const auto& kv) { return asciiLower(kv.first) == asciiLower(name); });
  (*vars)[name] = value;
  return writeStateFile(environmentPath(), nlohmann::json(*vars).dump(2));
}

}  // namespace zv::standin
