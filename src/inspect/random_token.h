#pragma once
// Secrets of one run of the inspector, from the system's secure generator.

#include <string>

namespace zv::inspect {

// 32 random bytes as 64 lower-case hex digits: the token POST and DELETE carry.
std::string newRunToken();
// 16 random bytes in base64: a page's script and style nonce.
std::string newNonce();

}  // namespace zv::inspect
