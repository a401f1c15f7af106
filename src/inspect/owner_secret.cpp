#include "inspect/owner_secret.h"

#include <algorithm>

#include "base/path.h"
#include "base/platform/platform.h"
#include "inspect/random_token.h"

namespace zv::inspect {

namespace {

bool wellFormed(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> store(const std::string& configDir) {
  if (auto dirs = platform::makeDirs(configDir, 0700); !dirs) return fail(dirs.error());
  std::string secret = newRunToken();
  const std::string path = ownerSecretPath(configDir);
  if (auto written = platform::replaceFile(path, secret, 0600); !written) return fail(written.error());
  // Windows gives a new file its folder's inherited ACL; the secret gets one
  // of its own that names this user alone.
  if (auto restricted = platform::restrictToOwner(path); !restricted) {
    (void)platform::removeFile(path);
    return fail(restricted.error());
  }
  return secret;
}

}  // namespace

std::string ownerSecretPath(const std::string& configDir) { return joinPath({configDir, "inspect_secret"}); }

Result<std::string> loadOwnerSecret(const std::string& configDir) {
  auto text = platform::readFile(ownerSecretPath(configDir));
  if (text) {
    std::string secret(*text);
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (wellFormed(secret)) return secret;
  } else if (!text.error().isNotExist()) {
    return fail(text.error());
  }
  // Two first runs at once may both write one: the later rename wins, and
  // reading it back makes both use that one.
  auto made = store(configDir);
  if (!made) return made;
  auto again = platform::readFile(ownerSecretPath(configDir));
  if (again && wellFormed(*again)) return std::string(*again);
  return made;
}

Result<std::string> rotateOwnerSecret(const std::string& configDir) { return store(configDir); }

}  // namespace zv::inspect
