#pragma once
// The demo data of `serve --demo`: a user with a random password and two
// endpoints, created only in an empty store.

#include <string>

#include "base/error.h"
#include "relay/store.h"

namespace zv::relay {

inline constexpr const char* kDemoEmail = "demo@example.com";

// The file (0600, in the data folder) that holds the demo user's password.
std::string demoPasswordPath(const std::string& dataDir);

// Seeds the store when it has no users; true when it did.
Result<bool> seedDemo(Store& store, const std::string& dataDir);

}  // namespace zv::relay
