#pragma once
// The inspector's secrets, from the system's secure generator.

#include <string>

namespace zv::inspect {

// 32 random bytes as 64 lower-case hex digits: the owner's secret.
std::string newRunToken();
// 16 random bytes in base64: a page's script and style nonce.
std::string newNonce();

}  // namespace zv::inspect
