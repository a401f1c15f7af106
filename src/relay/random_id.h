#pragma once
// Unpredictable values for identities, keys and secrets.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::relay {

// `count` bytes from the secure random source. The relay cannot run safely
// without one, so a failing source ends the process.
std::string randomBytes(std::size_t count);
// A random (version 4) UUID in its usual text form.
std::string newID();

}  // namespace zv::relay
