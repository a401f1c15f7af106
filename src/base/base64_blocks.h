#pragma once
// The wide part of standard Base64 decoding: runs of plain symbols taken a
// block at a time with the processor's vector instructions. Each kernel
// stops before the first block that holds anything but a symbol of the
// standard alphabet ('=', CR, LF, a bad byte), which base64.cpp then reads
// a quantum or a symbol at a time; so a kernel decides nothing about what
// is refused or where, and every kernel gives the same results.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

// Decodes whole blocks of plain symbols from `in` (of `n` bytes) into `out`,
// three bytes for every four symbols, and returns the input bytes consumed
// (a multiple of the block size, 0 when the first block is not plain).
// `out` has room for n / 4 * 3 bytes; nothing beyond them is written.
using Base64BlockDecoder = std::size_t (*)(const unsigned char* in, std::size_t n, char* out);

enum class Base64Kernel { scalar, ssse3, avx2 };

// Null for the scalar way, for a kernel this build lacks and for one the
// processor it runs on cannot run.
Base64BlockDecoder base64BlockDecoder(Base64Kernel kernel);
// The widest kernel available here, or null.
Base64BlockDecoder fastestBase64BlockDecoder();

// base64Decode with the given kernel (the scalar way when it is not
// available), so that each kernel can be checked against the others.
Result<std::string> base64DecodeWith(std::string_view text, Base64Kernel kernel);

}  // namespace zv
