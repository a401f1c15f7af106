#pragma once
// The inspector's owner secret: one per user, in a 0600 file of the
// configuration folder (0700). Whoever presents it is the page's owner; a
// page stays open across restarts of `listen` because every run reuses it.
// On Windows the folder lies under the user's profile (%LOCALAPPDATA%),
// whose inherited ACL grants only the user, SYSTEM and Administrators, and
// the file gets a protected ACL of its own that grants the user alone.

#include <string>

#include "base/error.h"

namespace zv::inspect {

std::string ownerSecretPath(const std::string& configDir);
// The stored secret, made and stored on first use.
Result<std::string> loadOwnerSecret(const std::string& configDir);
// A new secret replacing the stored one: pages opened with the old one
// are locked out until opened again.
Result<std::string> rotateOwnerSecret(const std::string& configDir);

}  // namespace zv::inspect
