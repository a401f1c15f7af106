// The parts of the test-program helpers that are the same on every platform.
#include "support/run_binary.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::test {

// The pointers lead into the strings themselves, so `texts` must not be changed or grown while
// they are in use.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  auto vars = currentEnvironment();
  for (const auto& [k, v] : changes) {
    // An empty string is still a value: "" gives "NAME=", while an empty optional drops the
    // variable.
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
#ifdef _WIN32
  std::string native = name;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return path_ + "\\" + native;
#else
  return path_ + "/" + name;
#endif
}

const char* homeVariable() {
#ifdef _WIN32
  return "USERPROFILE";
#else
  return "HOME";
#endif
}

bool hasPermissionBits() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// These are changes for environmentWith, not a whole environment: variables not named here keep
// this process's values.
std::map<std::string, std::optional<std::string>> IsolatedHome::env() const {
  return {{"HOME", home.path()},
          {"USERPROFILE", home.path()},  // the home folder on Windows
          {"LOCALAPPDATA", localAppData.path()},
          {"ZV_SERVICE", std::nullopt},
          {"NO_COLOR", std::nullopt}};  // the tests that want it set it
}

// Program and time limit stay at the RunOptions defaults.
RunResult IsolatedHome::run(std::vector<std::string> args, std::string stdinData) const {
  RunOptions o;
  o.args = std::move(args);
  o.env = env();
  o.stdinData = std::move(stdinData);
  return runProgram(o);
}

std::string readWholeFile(const std::string& path) {
  // Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as
  // "", just like an empty one.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeWholeFile(const std::string& path, const std::string& data) {
  // Creates missing parent folders first, because ofstream creates only the file. The stream
  // closes on return, which flushes the data.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace zv::test
