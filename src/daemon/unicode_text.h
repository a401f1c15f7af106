#pragma once
// The Unicode text helpers moved to base/unicode_text.h; this name stays for
// the callers that still include it.

#include "base/unicode_text.h"

namespace zv::daemon {
using zv::appendRune;
using zv::decodeRune;
using zv::decodedRune;
using zv::equalFold;
using zv::isSpaceRune;
using zv::simpleFold;
using zv::toLowerText;
using zv::trimSpace;
}  // namespace zv::daemon
